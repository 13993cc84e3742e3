// Decisions the host takes about addresses and host commands, kept free of GTK so they
// can be tested on their own: which URIs belong to our origin, where a web view may
// navigate, and which host commands the configuration grants.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tessaryn {

// True when `uri` is `origin` itself or a path, query or fragment below it. The scheme
// and host compare case-insensitively; anything else after the origin (a port, a user
// part, a longer host name) makes it a different origin.
bool uri_has_origin(std::string_view uri, std::string_view origin);
bool uri_has_any_origin(std::string_view uri, const std::vector<std::string>& origins);

enum class NavigationVerdict { Allow, Ignore, OpenExternal };

// The web view never leaves our origin. Frames may show our origin, about:blank/srcdoc and
// the blob:/data: frames the security policy permits. An external address that the user
// followed (a click) opens in the default application instead; one that a script or a
// frame's source names is ignored, since the engine does not tell which frame navigates.
// New-window requests never create a web view: external addresses go to the default
// application. "External" is the core opener's is_external_address.
NavigationVerdict decide_navigation(std::string_view uri, bool user_gesture, bool new_window,
                                    const std::vector<std::string>& own_origins);

// The host commands ("host_<area>_<action>") the configuration grants to the interface.
class HostAcl {
 public:
  HostAcl() = default;
  explicit HostAcl(std::vector<std::string> granted) : granted_(granted.begin(), granted.end()) {}
  bool allows(std::string_view command) const { return granted_.contains(std::string(command)); }
  // Ok, or "Command {} not allowed by ACL".
  Result<void> check(std::string_view command) const;

 private:
  std::set<std::string> granted_;
};

bool is_host_command(std::string_view command);

}  // namespace tessaryn
