#include "host/policy.h"

#include "core/opener.h"

namespace tessaryn {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

bool scheme_is(std::string_view uri, std::string_view scheme) { return uri_scheme(uri) == scheme; }

}  // namespace

bool uri_has_origin(std::string_view uri, std::string_view origin) {
  if (origin.empty() || !starts_with_nocase(uri, origin)) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool uri_has_any_origin(std::string_view uri, const std::vector<std::string>& origins) {
  for (const auto& o : origins) {
    if (uri_has_origin(uri, o)) return true;
  }
  return false;
}

NavigationVerdict decide_navigation(std::string_view uri, bool user_gesture, bool new_window,
                                    const std::vector<std::string>& own_origins) {
  if (new_window) {
    return is_external_address(uri) ? NavigationVerdict::OpenExternal : NavigationVerdict::Ignore;
  }
  if (uri_has_any_origin(uri, own_origins)) return NavigationVerdict::Allow;
  if (uri == "about:blank" || uri == "about:srcdoc") return NavigationVerdict::Allow;
  if (scheme_is(uri, "blob") || scheme_is(uri, "data")) return NavigationVerdict::Allow;
  if (user_gesture && is_external_address(uri)) return NavigationVerdict::OpenExternal;
  return NavigationVerdict::Ignore;
}

Result<void> HostAcl::check(std::string_view command) const {
  if (allows(command)) return {};
  return fail("Command " + std::string(command) + " not allowed by ACL");
}

bool is_host_command(std::string_view command) { return command.starts_with("host_"); }

}  // namespace tessaryn
