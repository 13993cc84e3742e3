/*
 * Checks the shared application configuration against fixed expected values. These cover the
 * Content-Security-Policy string built from it, the product identity and main-window geometry, the
 * update endpoint and key, and the host options derived from it. They also cover which host
 * commands the resulting access list grants and denies. Every expectation is exact, so any change
 * to the configuration must be mirrored here.
 */
#include <gtest/gtest.h>

#include "host/policy.h"
#include "lib/config.h"
#include "updater/signature.h"

namespace tessaryn {
namespace {

TEST(LibConfig, ContentSecurityPolicyKeepsDirectiveOrderWithOurOrigins) {
  // The same config is later passed to host_options, and that test requires its policy to equal
  // this string, so this is also what the host receives.
  const std::string csp = content_security_policy(app_config());
  // Compared as one string, so both directive order and the order of sources inside each directive
  // are pinned; reordering either breaks the test.
  EXPECT_EQ(csp,
            "default-src 'self' tessaryn: tessaryn://localhost; "
            "script-src 'self'; "
            "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
            "font-src 'self' data: https://fonts.gstatic.com; "
            "img-src 'self' tessaryn://localhost data: blob: https: http://localhost:* "
            "http://127.0.0.1:*; "
            "media-src 'self' tessaryn://localhost data: blob: https: http://localhost:* "
            "http://127.0.0.1:*; "
            "connect-src 'self' blob: tessaryn: https: wss: http://localhost:* ws://localhost:* "
            "http://127.0.0.1:* ws://127.0.0.1:*; "
            "worker-src 'self' blob:; "
            "frame-src 'self' blob: data:; "
            "object-src 'none'; "
            "base-uri 'self'; "
            "frame-ancestors 'none'");
  // A header value is one line.
  EXPECT_EQ(csp.find('\n'), std::string::npos);
}

TEST(LibConfig, IdentityMainWindowAndSettings) {
  const AppConfig& c = app_config();
  EXPECT_EQ(c.product_name, "Tessaryn");
  EXPECT_EQ(c.version, "1.1.13");
  EXPECT_EQ(c.identifier, "com.tessaryn.app");
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_EQ(c.main_window.title, "Tessaryn");
  EXPECT_EQ(c.main_window.page, "index.html");
  EXPECT_EQ(c.main_window.width, 1400);
  EXPECT_EQ(c.main_window.height, 900);
  EXPECT_EQ(c.main_window.min_width, 900);
  EXPECT_EQ(c.main_window.min_height, 600);
  // Only the scheme and the path suffix are pinned, leaving the host name free to vary.
  EXPECT_TRUE(c.update_endpoint.starts_with("https://"));
  EXPECT_TRUE(c.update_endpoint.ends_with("/public/desktop/updates.json"));
  // Only the key's length is checked here; whether its format parses is checked by
  // parse_update_public_key at the end of the test.
  EXPECT_EQ(c.update_public_key.size(), 152u);
#ifndef TESSARYN_DEV_SERVER
  // Without the TESSARYN_DEV_SERVER define, neither the config nor the options derived from it may
  // carry a dev-server origin.
  EXPECT_FALSE(c.dev_server_url.has_value());
  EXPECT_FALSE(host_options(c, false).dev_server_origin.has_value());
#endif

  // Built with false as the second argument, and the resulting options must keep automation off.
  HostOptions o = host_options(c, false);
  EXPECT_EQ(o.content_security_policy, content_security_policy(c));
  EXPECT_FALSE(o.automation);
  // The access list is built from the granted command names; allows is checked both for names that
  // must pass and for names that must stay denied.
  HostAcl acl(o.granted_host_commands);
  for (const char* granted :
       {"host_window_start_dragging", "host_window_start_resize_dragging", "host_window_minimize",
        "host_window_toggle_maximize", "host_window_close", "host_window_is_maximized"}) {
    EXPECT_TRUE(acl.allows(granted)) << granted;
  }
  EXPECT_FALSE(acl.allows("host_shell_execute"));
  EXPECT_FALSE(acl.allows("host_dialog_ask"));
  for (const char* granted : {"host_dialog_save", "host_opener_open_url", "host_process_restart",
                              "host_updater_check", "host_window_close_reply"}) {
    EXPECT_TRUE(acl.allows(granted)) << granted;
  }
  // The configured update key is in the format the updater verifies with.
  auto key = parse_update_public_key(c.update_public_key);
  // key holds either the parsed key or an error, and error() supplies the parse message if the
  // check fails.
  EXPECT_TRUE(key) << key.error();
}

}  // namespace
}  // namespace tessaryn
