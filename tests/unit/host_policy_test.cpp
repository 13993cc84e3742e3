/*
 * Tests the host policy helpers: matching a URI against a list of allowed origins, choosing a
 * navigation verdict from a URI plus user-gesture and new-window flags, and checking command names
 * against an ACL. Each table test runs its cases through one function and streams the failing
 * input into the assertion message. The origin test and the navigation test share the one origin
 * list `kOrigins`.
 */
#include <gtest/gtest.h>

#include "host/policy.h"

namespace tessaryn {
namespace {

// The single allowed origin for both table tests: a custom scheme with no port.
const std::vector<std::string> kOrigins = {"tessaryn://localhost"};

TEST(HostOrigin, MatchesOnlyOurOriginExactly) {
  struct Case {
    const char* uri;
    bool ours;
  };
  // Differences in path, query, fragment or letter case still match. A longer host, a port, user
  // info, another host or scheme, or the origin placed after another scheme or inside `blob:` do
  // not match. An empty URI matches nothing.
  const Case cases[] = {
      {"tessaryn://localhost", true},
      {"tessaryn://localhost/", true},
      {"tessaryn://localhost/index.html?window=secondary", true},
      {"tessaryn://localhost?x=1", true},
      {"tessaryn://localhost#top", true},
      {"TESSARYN://LOCALHOST/index.html", true},
      {"tessaryn://localhost.evil.example/", false},
      {"tessaryn://localhost:8080/", false},
      {"tessaryn://localhost@evil.example/", false},
      {"tessaryn://evil/", false},
      {"http://localhost/", false},
      {"https://tessaryn://localhost/", false},
      {"blob:tessaryn://localhost/uuid", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uri_has_any_origin(c.uri, kOrigins), c.ours) << c.uri;
  }
  // The development server is an origin with a port.
  EXPECT_TRUE(uri_has_origin("http://localhost:3000/src/main.ts", "http://localhost:3000"));
  // The port has to match in full: 30001 begins with 3000 but is still refused.
  EXPECT_FALSE(uri_has_origin("http://localhost:30001/", "http://localhost:3000"));
  // An empty origin matches no URI.
  EXPECT_FALSE(uri_has_origin("tessaryn://localhost/", ""));
}

TEST(HostNavigation, StaysInOurOriginAndSendsLinksOut) {
  using V = NavigationVerdict;
  struct Case {
    const char* uri;
    bool gesture;
    bool new_window;
    V verdict;
  };
  // In a normal load without a gesture, `about:`, `blob:` and `data:` stay in the view, even
  // though `blob:` fails the origin match above. Only http(s), mailto and tel with a gesture leave
  // for the default application; other schemes are ignored.
  const Case cases[] = {
      {"tessaryn://localhost/index.html", false, false, V::Allow},
      {"about:blank", false, false, V::Allow},
      {"about:srcdoc", false, false, V::Allow},
      {"blob:tessaryn://localhost/1234", false, false, V::Allow},
      {"data:text/html,hi", false, false, V::Allow},
      // A followed link leaves for the default application; a scripted or framed load of
      // another origin goes nowhere.
      {"https://example.com/docs", true, false, V::OpenExternal},
      {"http://example.com/", true, false, V::OpenExternal},
      {"mailto:someone@example.com", true, false, V::OpenExternal},
      {"tel:+15551234", true, false, V::OpenExternal},
      {"https://evil.example/", false, false, V::Ignore},
      {"file:///etc/passwd", true, false, V::Ignore},
      {"javascript:alert(1)", true, false, V::Ignore},
      {"ftp://example.com/", true, false, V::Ignore},
      {"http:relative", true, false, V::Ignore},
      {"tessaryn://other/", true, false, V::Ignore},
      // New windows are never web views.
      {"https://example.com/", false, true, V::OpenExternal},
      {"MAILTO:x@example.com", false, true, V::OpenExternal},
      {"tessaryn://localhost/index.html", true, true, V::Ignore},
      {"about:blank", false, true, V::Ignore},
      {"file:///tmp/x", true, true, V::Ignore},
  };
  for (const auto& c : cases) {
    // The flags are streamed with the URI because several rows share a URI and differ only in
    // flags.
    EXPECT_EQ(decide_navigation(c.uri, c.gesture, c.new_window, kOrigins), c.verdict)
        << c.uri << " gesture=" << c.gesture << " new_window=" << c.new_window;
  }
}

TEST(HostAcl, GrantsOnlyListedHostCommands) {
  // The ACL is an allow-list of command names; every name not in it is refused.
  HostAcl acl({"host_window_minimize", "host_window_start_dragging"});
  EXPECT_TRUE(acl.check("host_window_minimize").has_value());
  EXPECT_TRUE(acl.check("host_window_start_dragging").has_value());
  auto refused = acl.check("host_window_close");
  ASSERT_FALSE(refused.has_value());
  // A refusal is an error value, not an exception, and its text names the refused command.
  EXPECT_EQ(refused.error(), "Command host_window_close not allowed by ACL");
  // A default-built ACL has an empty list, so it refuses every command.
  EXPECT_EQ(HostAcl().check("host_window_minimize").error(),
            "Command host_window_minimize not allowed by ACL");
  // Names compare exactly.
  EXPECT_FALSE(acl.allows("HOST_WINDOW_MINIMIZE"));
  EXPECT_FALSE(acl.allows("host_window_minimize "));

  // `is_host_command` tests only the name, not any ACL, and its prefix check is case-sensitive.
  EXPECT_TRUE(is_host_command("host_window_close"));
  EXPECT_FALSE(is_host_command("window_create"));
  EXPECT_FALSE(is_host_command("Host_window_close"));
}

}  // namespace
}  // namespace tessaryn
