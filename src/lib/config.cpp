/*
 * Builds the compiled-in configuration record once and turns it into the host's options.
 * build_config fills in identity, window, policy directives, update settings and granted host
 * commands. app_config keeps that record for the whole process. content_security_policy and
 * host_options read it, and host_options adds build switches, an environment override and data,
 * cache and state paths.
 */
#include "lib/config.h"

#include <cstdlib>

#include "core/env.h"
#include "core/version.h"
#include "host/host_commands.h"

namespace tessaryn {

namespace {

AppConfig build_config() {
  AppConfig c;
  c.product_name = kProductName;
  c.version = kAppVersion;
  c.identifier = kAppIdentifier;

  // The window defaults: title, size and minimum size, centred.
  c.main_window.label = "main";
  c.main_window.page = "index.html";
  c.main_window.decorations = true;  // the setup hook removes them

  c.web_font_stylesheet_host = "fonts.googleapis.com";
  c.web_font_file_host = "fonts.gstatic.com";

  // Our own scheme and asset origin stand where a page needs them; the IPC channel is a
  // script message handler and needs no network source.
  const std::string scheme = std::string(Host::kScheme) + ":";
  const std::string origin(Host::kOrigin);
  const std::string loopback = "http://localhost:* http://127.0.0.1:*";
  // Each pair becomes one directive, in this order. img-src and media-src admit any https source
  // besides the asset origin and loopback servers, and connect-src adds the own scheme and secure
  // or loopback web sockets.
  c.csp_directives = {
      {"default-src", "'self' " + scheme + " " + origin},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline' https://" + c.web_font_stylesheet_host},
      {"font-src", "'self' data: https://" + c.web_font_file_host},
      {"img-src", "'self' " + origin + " data: blob: https: " + loopback},
      {"media-src", "'self' " + origin + " data: blob: https: " + loopback},
      {"connect-src", "'self' blob: " + scheme +
                          " https: wss: http://localhost:* ws://localhost:* http://127.0.0.1:* "
                          "ws://127.0.0.1:*"},
      {"worker-src", "'self' blob:"},
      {"frame-src", "'self' blob: data:"},
      {"object-src", "'none'"},
      {"base-uri", "'self'"},
      {"frame-ancestors", "'none'"},
  };

#ifdef TESSARYN_DEV_SERVER
  c.dev_server_url = "http://localhost:3000/";
#endif

  c.update_endpoint = "https://static.tessaryn.com/public/desktop/updates.json";
  c.update_public_key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDFBNTlGMUJDNTJCNTcyNEQKUldSTmNyVlN2"
      "UEZaR2dzem1UU3VsUWxJMGRPdU93S2pNYVR4eXlYbXF6VUM3b2dXNmpiS3QzL2IK";

  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
             "icons/icon.ico"};

  // Derived from the host-command table: what it does not grant is refused.
  c.granted_host_commands = granted_host_commands();
  return c;
}

}  // namespace

const AppConfig& app_config() {
  // This is a function-local static, so it is built on the first call with thread-safe
  // initialisation and every caller shares the one record.
  static const AppConfig config = build_config();
  return config;
}

std::string content_security_policy(const AppConfig& config) {
  std::string out;
  // The separator goes before every entry but the first. Directives {a, x} and {b, y} give "a x; b
  // y", and an empty list gives an empty string.
  for (const auto& [name, sources] : config.csp_directives) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += sources;
  }
  return out;
}

HostOptions host_options(const AppConfig& config, bool automation) {
  HostOptions o;
  o.product_name = config.product_name;
  o.version = config.version;
  o.identifier = config.identifier;
  o.main_window = config.main_window;
  o.content_security_policy = content_security_policy(config);
  if (config.dev_server_url) {
    std::string origin = *config.dev_server_url;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    o.dev_server_origin = origin;
  }
  o.granted_host_commands = config.granted_host_commands;
  o.automation = automation;
  // Capture devices are mocked exactly when WebDriver may drive the host.
  o.mock_capture_devices = automation;
#ifndef NDEBUG
  o.developer_extras = true;
#endif
  // When no data directory is found, both paths keep the HostOptions defaults.
  if (auto dir = app_data_dir()) {
    o.web_data_dir = (*dir / "webview").string();
    o.window_state_file = (*dir / "window-state.json").string();
  }
  o.update_endpoint = config.update_endpoint;
  o.update_public_key = config.update_public_key;
#ifdef TESSARYN_AUTOMATION
  o.automation_build = true;
  // The e2e suites shorten the close guard's bound instead of waiting out two seconds.
  if (const char* ms = std::getenv("TESSARYN_CLOSE_ANSWER_MS")) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(ms, &end, 10);
    // The whole value must be decimal digits from 50 to 60000. "250" is taken, "250ms" is refused
    // because end stops at 'm', and an empty value is refused because end stays at ms; a refused
    // value leaves the default bound.
    if (end != ms && *end == '\0' && v >= 50 && v <= 60000)
      o.close_answer_ms = static_cast<unsigned>(v);
  }
#endif
  if (auto home = home_or_userprofile()) {
    // The web cache sits under the home directory's .cache, in a folder named by the identifier.
    o.web_cache_dir = (*home / ".cache" / config.identifier).string();
  }
  return o;
}

}  // namespace tessaryn
