// The credential commands in the worlds with a secret store (in memory, and the real
// gnome-keyring of scripts/test-env), and the file and port behaviour without one.
#include "auth_worlds.h"

namespace auth_test {

// Returning false makes every NoService case of CredentialWorlds skip in this program, showing
// this reason; the program with its own private bus returns true when that bus started.
bool session_bus_without_service(std::string* why) {
  *why = "this program runs on the ordinary session bus";
  return false;
}

namespace {

// Only the in-memory and keyring worlds run here; the Keyring cases skip themselves when the test
// keyring is absent.
INSTANTIATE_TEST_SUITE_P(Auth, CredentialWorlds, ::testing::Values(World::Memory, World::Keyring),
                         world_name);

TEST_F(FileCredentials, UnreadableRecordsCountAsAbsent) {
  // Each record must read as no tokens: a key in both spellings or given twice, no access token, a
  // null or non-string access token, a non-string refresh token, an array, a bare string, a 0xFF
  // byte that is not valid UTF-8, and an empty file.
  const char* records[] = {
      R"({"access_token":"a","accessToken":"b"})",
      R"({"access_token":"a","refresh_token":null,"refreshToken":"r"})",
      R"({"access_token":"a","access_token":"b"})",
      R"({"refresh_token":"r"})",
      R"({"access_token":null})",
      R"({"access_token":7})",
      R"({"access_token":"a","refresh_token":5})",
      R"(["access_token","a"])",
      "\"a\"",
      "{\"access_token\":\"a\xff\"}",
      "",
  };
  for (const char* record : records) {
    // Each put overwrites the previous record, so every case is judged alone; the record is
    // streamed into the failure message.
    put(dirs.data / "tokens.json", record);
    EXPECT_EQ(call("auth_get_tokens").value(), Json(nullptr)) << record;
  }
  // Unknown keys and nested look-alikes do not matter.
  put(dirs.data / "tokens.json",
      R"({"access_token":"a","extra":{"accessToken":"x","refreshToken":"y"}})");
  // Only top-level keys count: the camelCase pair nested under extra is ignored, so the refresh
  // token reads as null.
  EXPECT_EQ(call("auth_get_tokens").value(), tokens("a", nullptr));
}

TEST_F(FileCredentials, GatewayPortPrecedence) {
  const fs::path agent = dirs.home / ".tessaryn" / "agent_gateway.json";
  const fs::path saved = dirs.data / "gateway_port.json";
  // A numeric port in the agent file wins, then the saved file, then 8650. The saved file takes a
  // decimal from 0 to 65535 with surrounding whitespace, one leading plus and leading zeros;
  // anything else, JSON included, falls back. An agent port out of range wraps to 16 bits: 70000 −
  // 65536 = 4464, and 65536 becomes 0, which still beats the saved 9001. A string, negative,
  // fractional or missing agent port, an array or a non-JSON file passes to the saved file.
  const struct {
    const char* agent;  // nullptr: no file
    const char* saved;
    int expected;
  } cases[] = {
      {nullptr, nullptr, 8650},
      {nullptr, "9001", 9001},
      {nullptr, " +9001\n", 9001},
      {nullptr, "0", 0},
      {nullptr, "09001", 9001},
      {nullptr, "++9001", 8650},
      {nullptr, "-1", 8650},
      {nullptr, "65536", 8650},
      {nullptr, "9001x", 8650},
      {nullptr, "+", 8650},
      {nullptr, "", 8650},
      {nullptr, "{\"port\":9001}", 8650},
      {R"({"port":7000})", "9001", 7000},
      {R"({"port":70000})", nullptr, 4464},
      {R"({"port":65536})", "9001", 0},
      {R"({"port":"7000"})", "9001", 9001},
      {R"({"port":"7000"})", nullptr, 8650},
      {R"({"port":-1})", "9001", 9001},
      {R"({"port":7000.0})", "9001", 9001},
      {R"({"pid":1})", "9001", 9001},
      {R"([7000])", "9001", 9001},
      {"not json", "9001", 9001},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Both files are removed before each case so one case's file never leaks into the next; the
    // error_code overload keeps a missing file from throwing.
    fs::remove(agent, ec);
    fs::remove(saved, ec);
    if (c.agent) put(agent, c.agent);
    if (c.saved) put(saved, c.saved);
    EXPECT_EQ(call("gateway_get_port").value(), Json(c.expected))
        << (c.agent ? c.agent : "-") << " / " << (c.saved ? c.saved : "-");
  }
}

TEST_F(FileCredentials, SetPortIsReadBackUnlessTheGatewayPublishesOne) {
  ASSERT_EQ(call("gateway_set_port", {{"port", 9001u}}).value(), Json(true));
  // The port is stored as bare digits with no newline.
  EXPECT_EQ(slurp(dirs.data / "gateway_port.json"), "9001");
  EXPECT_EQ(call("gateway_get_port").value(), Json(9001));
  put(dirs.home / ".tessaryn" / "agent_gateway.json", R"({"port":7777,"pid":12})");
  // Once the agent file publishes 7777 it wins over the saved 9001; neither setting nor reading
  // the port sends an event.
  EXPECT_EQ(call("gateway_get_port").value(), Json(7777));
  EXPECT_TRUE(app.events().empty());
}

TEST_F(FileCredentials, FileCopiesOfSecretsAreOwnerOnly) {
  // A copy migrated from an earlier release may be world-readable; a write tightens it.
  put(dirs.data / "gateway_key.dat", "old");
  // The existing file is readable by others; the write must bring it down to 0600.
  fs::permissions(dirs.data / "gateway_key.dat", fs::perms(0644));
  ASSERT_TRUE(call("gateway_set_key", {{"key", "k"}}));
  ASSERT_TRUE(call("auth_set_tokens", {{"accessToken", "a"}}));
  EXPECT_EQ(mode_of(dirs.data / "gateway_key.dat"), 0600u);
  EXPECT_EQ(mode_of(dirs.data / "tokens.json"), 0600u);

  ASSERT_TRUE(call("gateway_set_port", {{"port", 1u}}));
  // The umask can only be read by setting it, so it is swapped and at once restored; the port file
  // is expected at 0666 minus the umask, e.g. 0644 under 022.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(mode_of(dirs.data / "gateway_port.json"), 0666u & ~mask);
  // Only the three files: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dirs.data), fs::directory_iterator()), 3);
}

TEST_F(FileCredentials, ArgumentErrorsComeFromTheCommandSurface) {
  // Every case is refused before the command runs: a port above 65535 or given as a string, a
  // missing key, snake_case keys that leave accessToken missing, a non-string refresh token, a
  // null key. Only the prefix is compared, since the text after the colon is not fixed here.
  const struct {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"gateway_set_port",
       {{"port", 70000u}},
       "invalid args `port` for command `gateway_set_port`: "},
      {"gateway_set_port",
       {{"port", "9001"}},
       "invalid args `port` for command `gateway_set_port`: "},
      {"gateway_set_port", Json::object(), "command gateway_set_port missing required key port"},
      {"auth_set_tokens",
       {{"access_token", "a"}},
       "command auth_set_tokens missing required key accessToken"},
      {"auth_set_tokens",
       {{"accessToken", "a"}, {"refreshToken", 1}},
       "invalid args `refreshToken` for command `auth_set_tokens`: "},
      {"gateway_set_key", {{"key", nullptr}}, "invalid args `key` for command `gateway_set_key`: "},
  };
  for (const auto& c : cases) {
    auto result = call(c.command, c.args);
    ASSERT_FALSE(result.has_value()) << c.command << " " << c.args;
    EXPECT_EQ(result.error().substr(0, c.error.size()), c.error);
  }
  // A rejected call touches nothing.
  EXPECT_FALSE(fs::exists(dirs.data));
  EXPECT_TRUE(app.events().empty());
}

TEST_F(FileCredentials, StorageFailuresAreNeverReported) {
  // The data directory cannot be created: a plain file sits where its parent should be.
  put(dirs.root / "data", "not a directory");
  // Each write still answers true, and each read falls back to its empty value: null tokens and
  // port 8650.
  EXPECT_EQ(call("auth_set_tokens", {{"accessToken", "a"}}).value(), Json(true));
  EXPECT_EQ(call("auth_get_tokens").value(), Json(nullptr));
  EXPECT_EQ(call("gateway_set_key", {{"key", "k"}}).value(), Json(true));
  EXPECT_EQ(call("gateway_set_port", {{"port", 1u}}).value(), Json(true));
  EXPECT_EQ(call("gateway_get_port").value(), Json(8650));
  EXPECT_EQ(call("auth_clear_tokens").value(), Json(true));
  // One gateway:key-changed event is still sent although nothing could be stored.
  EXPECT_EQ(app.events_named("gateway:key-changed").size(), 1u);

  // No data directory and no home at all.
  use(AuthOptions{});
  EXPECT_EQ(call("auth_set_tokens", {{"accessToken", "a"}}).value(), Json(true));
  EXPECT_EQ(call("gateway_get_key").value(), Json(nullptr));
  EXPECT_EQ(call("gateway_get_port").value(), Json(8650));
}

}  // namespace
}  // namespace auth_test
