// The libsecret store against the real gnome-keyring of scripts/test-env.
#include <gtest/gtest.h>
#include <unistd.h>

#include "auth/auth.h"
#include "core/process.h"
#include "private_dbus.h"

using namespace std::chrono_literals;
using tessaryn::LibsecretOptions;
using tessaryn::make_libsecret_store;

namespace {

TEST(AuthSecretStore, KeyringItemIsFoundByServiceAndAccount) {
  std::string why;
  if (!tessaryn::testing::test_keyring_present(&why)) GTEST_SKIP() << why;
  if (!tessaryn::find_program("secret-tool")) GTEST_SKIP() << "secret-tool is not installed";

  // The production service name, with an account of this test's own.
  auto store = make_libsecret_store();
  const std::string account = "test-probe-" + std::to_string(::getpid());
  ASSERT_TRUE(store->write(account, "first"));
  ASSERT_TRUE(store->write(account, "second\nline"));  // replaces, never duplicates
  EXPECT_EQ(store->read(account), std::optional<std::string>("second\nline"));

  // Other clients of the keyring see one item under the two attributes.
  auto lookup = tessaryn::run_process(
      {.argv = {"secret-tool", "lookup", "service", "com.tessaryn.app", "account", account},
       .timeout = 10s});
  ASSERT_TRUE(lookup.has_value()) << lookup.error();
  EXPECT_EQ(lookup->out, "second\nline");
  auto search = tessaryn::run_process({.argv = {"secret-tool", "search", "--all", "service",
                                                "com.tessaryn.app", "account", account},
                                       .timeout = 10s});
  ASSERT_TRUE(search.has_value());
  size_t items = 0;
  for (size_t at = 0; (at = search->out.find("secret = ", at)) != std::string::npos; ++at) ++items;
  EXPECT_EQ(items, 1u) << search->out << search->err;

  // The same pair under another service is a different item.
  LibsecretOptions other;
  other.service = "com.tessaryn.app.other-" + std::to_string(::getpid());
  EXPECT_EQ(make_libsecret_store(other)->read(account), std::nullopt);

  EXPECT_TRUE(store->remove(account));
  EXPECT_EQ(store->read(account), std::nullopt);
  EXPECT_FALSE(store->remove(account));
}

// Number of transfer sessions the keyring holds open for clients.
size_t open_sessions() {
  auto out = tessaryn::run_process(
      {.argv = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                "/org/freedesktop/secrets/session",
                "org.freedesktop.DBus.Introspectable.Introspect"},
       .timeout = 10s});
  size_t nodes = 0;
  if (!out) return nodes;
  for (size_t at = 0; (at = out->out.find("<node name=", at)) != std::string::npos; ++at) ++nodes;
  return nodes;
}

TEST(AuthSecretStore, OperationsLeaveNoSessionOpen) {
  std::string why;
  if (!tessaryn::testing::test_keyring_present(&why)) GTEST_SKIP() << why;
  if (!tessaryn::find_program("dbus-send")) GTEST_SKIP() << "dbus-send is not installed";
  LibsecretOptions options;
  options.service = "com.tessaryn.app.sessions-" + std::to_string(::getpid());
  auto store = make_libsecret_store(options);
  ASSERT_TRUE(store->write("auth_tokens", "t"));
  const size_t before = open_sessions();
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(store->read("auth_tokens"), std::optional<std::string>("t"));
  store->remove("auth_tokens");
  // Other test programs may hold a session each at this moment, never one per call.
  EXPECT_LT(open_sessions(), before + 10);
}

}  // namespace
