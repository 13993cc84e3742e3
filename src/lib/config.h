// The fixed configuration record built into the executable: identity, the main window,
// the content security policy, where the interface comes from, the self-update settings
// and the host commands granted to the interface. Nothing here is read at run time.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app_handle.h"
#include "host/host.h"

namespace tessaryn {

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowSpec main_window;

  // Outside hosts named by the security policy.
  std::string web_font_stylesheet_host;
  std::string web_font_file_host;
  // Directive name and sources, in the order they are sent.
  std::vector<std::pair<std::string, std::string>> csp_directives;

  // Development builds load the interface from here instead of the embedded assets.
  std::optional<std::string> dev_server_url;

  // Self-update: the release manifest and the key that signed updates must verify against
  // (base64 of a two-line public-key file: a comment line and the key line).
  std::string update_endpoint;
  std::string update_public_key;

  std::vector<std::string> icons;
  // Host commands ("host_<area>_<action>") the interface may call.
  std::vector<std::string> granted_host_commands;
};

// The record of this build.
const AppConfig& app_config();

// The Content-Security-Policy header value: the directives joined with "; " in order.
std::string content_security_policy(const AppConfig& config);

// What the desktop host needs from the record. `automation`: WebDriver may drive it.
HostOptions host_options(const AppConfig& config, bool automation);

}  // namespace tessaryn
