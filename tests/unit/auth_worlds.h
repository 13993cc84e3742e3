// Shared by the credential command tests: a fixture running the commands through the
// dispatcher in one of three worlds (an in-memory secret store, the real gnome-keyring
// of scripts/test-env, libsecret on a session bus where no secret service answers) and
// the tests that hold in each. Each test program instantiates the worlds it can run:
// the session bus is fixed for a process, so the world without a service has its own.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "auth/auth.h"
#include "core/fs_util.h"
#include "core/tasks.h"
#include "fake_app_handle.h"
#include "private_dbus.h"

namespace fs = std::filesystem;
using tessaryn::AuthOptions;
using tessaryn::Dispatcher;
using tessaryn::Json;
using tessaryn::SecretStore;
using tessaryn::testing::FakeAppHandle;

namespace auth_test {

// Set by the program that runs its session bus without a secret service.
bool session_bus_without_service(std::string* why);

class MemoryStore : public SecretStore {
 public:
  std::optional<std::string> read(const std::string& account) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(account);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  bool write(const std::string& account, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    items_[account] = secret;
    return true;
  }
  bool remove(const std::string& account) override {
    std::lock_guard lock(mutex_);
    return items_.erase(account) > 0;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

std::string slurp(const fs::path& path) { return tessaryn::read_file(path).value_or("<missing>"); }

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A fresh temporary folder with "data" (not yet created) and "home" below it.
struct TempDirs {
  TempDirs() {
    char tmpl[] = "/tmp/tessaryn-auth-test.XXXXXX";
    root = ::mkdtemp(tmpl);
    data = root / "data" / "com.tessaryn.app";
    home = root / "home";
  }
  ~TempDirs() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, data, home;
};

// Fixture without any secret store: the file copies and the port.
class FileCredentials : public ::testing::Test {
 protected:
  void SetUp() override { use(AuthOptions{dirs.data, dirs.home, nullptr}); }
  void use(AuthOptions options) {
    dispatcher = std::make_unique<Dispatcher>(runtime);
    dispatcher->add(tessaryn::auth_commands(app, std::move(options)));
  }
  tessaryn::Result<Json> call(const char* name, Json args = Json::object()) {
    return dispatcher->call(name, std::move(args));
  }

  TempDirs dirs;
  tessaryn::TaskRuntime runtime{2};
  FakeAppHandle app;
  std::unique_ptr<Dispatcher> dispatcher;
};

enum class World { Memory, Keyring, NoService };

std::string world_name(const ::testing::TestParamInfo<World>& info) {
  switch (info.param) {
    case World::Memory:
      return "Memory";
    case World::Keyring:
      return "Keyring";
    case World::NoService:
      return "NoService";
  }
  return "?";
}

class CredentialWorlds : public FileCredentials, public ::testing::WithParamInterface<World> {
 protected:
  void SetUp() override {
    // Each test gets a service name of its own, so parallel test processes sharing the
    // keyring never see each other's items.
    tessaryn::LibsecretOptions options;
    options.service =
        "com.tessaryn.app.test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::string why;
    switch (GetParam()) {
      case World::Memory:
        store = std::make_shared<MemoryStore>();
        break;
      case World::Keyring:
        if (!tessaryn::testing::test_keyring_present(&why)) GTEST_SKIP() << why;
        store = tessaryn::make_libsecret_store(options);
        break;
      case World::NoService:
        if (!session_bus_without_service(&why)) GTEST_SKIP() << why;
        store = tessaryn::make_libsecret_store(options);
        break;
    }
    use(AuthOptions{dirs.data, dirs.home, store});
  }
  void TearDown() override {
    if (store) {
      store->remove("auth_tokens");
      store->remove("gateway_key");
    }
  }
  // Whether a secret store takes items in this world.
  bool has_store() const { return GetParam() != World::NoService; }
  void put_secret(const std::string& account, const std::string& secret) {
    ASSERT_TRUE(store->write(account, secret));
  }

  static inline std::atomic<int> counter{0};
  std::shared_ptr<SecretStore> store;
};

Json tokens(const char* access, Json refresh) {
  return Json{{"access_token", access}, {"refresh_token", refresh}};
}

TEST_P(CredentialWorlds, SetThenGetTokensKeepsBothCopies) {
  EXPECT_EQ(call("auth_get_tokens").value(), Json(nullptr));
  ASSERT_EQ(call("auth_set_tokens", {{"accessToken", "a1"}, {"refreshToken", "r1"}}).value(),
            Json(true));
  EXPECT_EQ(call("auth_get_tokens").value(), tokens("a1", "r1"));

  const std::string written = R"({"access_token":"a1","refresh_token":"r1"})";
  EXPECT_EQ(slurp(dirs.data / "tokens.json"), written);
  EXPECT_EQ(store->read("auth_tokens"), !has_store() ? std::nullopt : std::optional(written));

  // The secret store copy is preferred; without it the file answers.
  if (has_store()) {
    put(dirs.data / "tokens.json", R"({"access_token":"from-file"})");
    EXPECT_EQ(call("auth_get_tokens").value(), tokens("a1", "r1"));
    store->remove("auth_tokens");
    EXPECT_EQ(call("auth_get_tokens").value(), tokens("from-file", nullptr));
  }

  EXPECT_EQ(call("auth_clear_tokens").value(), Json(true));
  EXPECT_FALSE(fs::exists(dirs.data / "tokens.json"));
  EXPECT_EQ(call("auth_get_tokens").value(), Json(nullptr));
}

TEST_P(CredentialWorlds, RefreshTokenKeptWhenNewOneIsEmptyOrAbsent) {
  // Nothing stored before: the refresh token reads as null.
  ASSERT_TRUE(call("auth_set_tokens", {{"accessToken", "a0"}}).has_value());
  EXPECT_EQ(call("auth_get_tokens").value(), tokens("a0", nullptr));

  ASSERT_TRUE(call("auth_set_tokens", {{"accessToken", "a1"}, {"refreshToken", "r1"}}));
  const struct {
    Json args;
    Json expected;
  } cases[] = {
      {{{"accessToken", "a2"}, {"refreshToken", ""}}, tokens("a2", "r1")},
      {{{"accessToken", "a3"}}, tokens("a3", "r1")},
      {{{"accessToken", "a4"}, {"refreshToken", nullptr}}, tokens("a4", "r1")},
      {{{"accessToken", "a5"}, {"refreshToken", "r5"}, {"refresh_token", "twin"}},
       tokens("a5", "r5")},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(call("auth_set_tokens", c.args).value(), Json(true)) << c.args;
    EXPECT_EQ(call("auth_get_tokens").value(), c.expected) << c.args;
  }
}

TEST_P(CredentialWorlds, CamelCaseRecordsAreReadAndSnakeCaseWritten) {
  put(dirs.data / "tokens.json", R"({"accessToken":"c1","refreshToken":"cr"})");
  EXPECT_EQ(call("auth_get_tokens").value(), tokens("c1", "cr"));
  ASSERT_TRUE(call("auth_set_tokens", {{"accessToken", "c2"}}));
  EXPECT_EQ(slurp(dirs.data / "tokens.json"), R"({"access_token":"c2","refresh_token":"cr"})");

  if (!has_store()) return;
  put_secret("auth_tokens", R"({"accessToken":"s1","refreshToken":null})");
  EXPECT_EQ(call("auth_get_tokens").value(), tokens("s1", nullptr));
}

TEST_P(CredentialWorlds, SecretThatIsNotTokenJsonGivesWayToTheFile) {
  if (!has_store()) GTEST_SKIP() << "no secret store in this world";
  put(dirs.data / "tokens.json", R"({"access_token":"file","refresh_token":"fr"})");
  for (const char* secret :
       {"not json", "", R"({"refresh_token":"x"})", R"({"access_token":"a","accessToken":"b"})"}) {
    put_secret("auth_tokens", secret);
    EXPECT_EQ(call("auth_get_tokens").value(), tokens("file", "fr")) << secret;
  }
  // Setting keeps the file's refresh token, since the secret one is unreadable.
  ASSERT_TRUE(call("auth_set_tokens", {{"accessToken", "new"}}));
  EXPECT_EQ(call("auth_get_tokens").value(), tokens("new", "fr"));
}

TEST_P(CredentialWorlds, GatewayKeyFromTheStoreIsExactFromTheFileTrimmed) {
  EXPECT_EQ(call("gateway_get_key").value(), Json(nullptr));
  put(dirs.data / "gateway_key.dat", " \tkey-from-file\u00a0\n");
  EXPECT_EQ(call("gateway_get_key").value(), Json("key-from-file"));

  if (!has_store()) return;
  put_secret("gateway_key", "  key from store\n");
  EXPECT_EQ(call("gateway_get_key").value(), Json("  key from store\n"));
  put_secret("gateway_key", "");
  EXPECT_EQ(call("gateway_get_key").value(), Json(""));
}

TEST_P(CredentialWorlds, SetAndClearKeyReachBothCopiesAndTellEveryWindow) {
  ASSERT_EQ(call("gateway_set_key", {{"key", "k1"}}).value(), Json(true));
  EXPECT_EQ(call("gateway_get_key").value(), Json("k1"));
  EXPECT_EQ(slurp(dirs.data / "gateway_key.dat"), "k1");
  EXPECT_EQ(store->read("gateway_key"),
            !has_store() ? std::nullopt : std::optional<std::string>("k1"));

  ASSERT_EQ(call("gateway_clear_key").value(), Json(true));
  EXPECT_EQ(call("gateway_get_key").value(), Json(nullptr));
  EXPECT_FALSE(fs::exists(dirs.data / "gateway_key.dat"));
  // Clearing an empty store still succeeds and still sends the event.
  ASSERT_EQ(call("gateway_clear_key").value(), Json(true));
  ASSERT_EQ(call("auth_clear_tokens").value(), Json(true));

  auto events = app.events_named("gateway:key-changed");
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e.target, "*");
    EXPECT_EQ(e.payload, Json(nullptr));
  }
}

}  // namespace auth_test
