// The credential commands and the libsecret store on a session bus where no secret
// service runs, and where one holds the name but never answers. The session bus is fixed
// for the life of a process, so this program starts a private bus before main (while no
// other thread exists) and points DBUS_SESSION_BUS_ADDRESS at it.
#include <stdlib.h>

#include <chrono>

#include "auth_worlds.h"
#include "core/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tessaryn::LibsecretOptions;
using tessaryn::make_libsecret_store;
using tessaryn::testing::PrivateBus;
using tessaryn::testing::SilentPeer;

namespace auth_test {
namespace {

struct PrivateSessionBus {
  PrivateSessionBus() {
    bus = PrivateBus::start(&why);
    if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  }
  ~PrivateSessionBus() {
    if (!bus) return;
    // The bus goes away before this process does; GLib would otherwise end the process
    // when its session connection closes.
    if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      g_object_unref(connection);
    }
  }
  std::unique_ptr<PrivateBus> bus;
  std::string why;
};

PrivateSessionBus& session_bus() {
  static PrivateSessionBus instance;
  return instance;
}
// Started during static initialisation, before gtest starts any thread.
[[maybe_unused]] const bool bus_started = (session_bus(), true);

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace

bool session_bus_without_service(std::string* why) {
  *why = session_bus().why;
  return session_bus().bus != nullptr;
}

namespace {

INSTANTIATE_TEST_SUITE_P(Auth, CredentialWorlds, ::testing::Values(World::NoService), world_name);

TEST(AuthNoService, EveryStoreCallFailsAtOnce) {
  std::string why;
  if (!session_bus_without_service(&why)) GTEST_SKIP() << why;
  LibsecretOptions options;
  options.timeout = 3000ms;
  auto store = make_libsecret_store(options);
  auto start = Clock::now();
  EXPECT_EQ(store->read("auth_tokens"), std::nullopt);
  EXPECT_FALSE(store->write("auth_tokens", "x"));
  EXPECT_FALSE(store->remove("auth_tokens"));
  // An absent service is an error from the bus, not a wait for the bound.
  EXPECT_LT(since(start), 1500ms);
}

TEST(AuthNoService, ServiceThatNeverAnswersIsCutOffAtTheBound) {
  std::string why;
  if (!session_bus_without_service(&why)) GTEST_SKIP() << why;
  SilentPeer peer(session_bus().bus->address(), "org.freedesktop.secrets");
  ASSERT_TRUE(peer.owns_name());

  LibsecretOptions options;
  options.timeout = 300ms;
  auto store = make_libsecret_store(options);
  auto bounded = [&](const char* what, auto&& op) {
    auto start = Clock::now();
    op();
    auto took = since(start);
    EXPECT_GE(took, 250ms) << what << " did not reach the silent service";
    EXPECT_LT(took, 2000ms) << what;
  };
  bounded("read", [&] { EXPECT_EQ(store->read("gateway_key"), std::nullopt); });
  bounded("write", [&] { EXPECT_FALSE(store->write("gateway_key", "k")); });
  bounded("remove", [&] { EXPECT_FALSE(store->remove("gateway_key")); });

  // Through the commands: the file copy answers once the store gives up.
  TempDirs dirs;
  put(dirs.data / "gateway_key.dat", "file-key\n");
  tessaryn::TaskRuntime runtime{2};
  FakeAppHandle app;
  Dispatcher dispatcher(runtime);
  dispatcher.add(tessaryn::auth_commands(app, {dirs.data, dirs.home, std::move(store)}));
  bounded("gateway_get_key",
          [&] { EXPECT_EQ(dispatcher.call("gateway_get_key").value(), Json("file-key")); });
  bounded("auth_set_tokens", [&] {
    EXPECT_EQ(dispatcher.call("auth_set_tokens", {{"accessToken", "a"}}).value(), Json(true));
  });
  EXPECT_EQ(dispatcher.call("auth_get_tokens").value(),
            (Json{{"access_token", "a"}, {"refresh_token", nullptr}}));
}

}  // namespace
}  // namespace auth_test
