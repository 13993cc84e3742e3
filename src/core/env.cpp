/*
 * Reads environment variables into optional strings, rejecting values that are not valid UTF-8
 * where text is wanted. It also derives the home and application data directories from those
 * variables.
 */
#include "core/env.h"

#include <cstdlib>

#include "core/utf8.h"

namespace tessaryn {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(const char* name) {
  auto v = env_var(name);
  if (!v || !utf8_is_valid(*v)) return std::nullopt;
  return v;
}

std::optional<std::filesystem::path> home_or_userprofile() {
  if (auto h = env_text("HOME")) return std::filesystem::path(*h);
  if (auto u = env_text("USERPROFILE")) return std::filesystem::path(*u);
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
  std::filesystem::path base;
  auto xdg = env_var("XDG_DATA_HOME");
  // Only a non-empty value starting with '/' is used; a relative "data" falls back to
  // $HOME/.local/share. An unset or empty HOME gives none.
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') {
    base = *xdg;
  } else {
    auto home = env_var("HOME");
    if (!home || home->empty()) return std::nullopt;
    base = std::filesystem::path(*home) / ".local" / "share";
  }
  return base / kAppIdentifier;
}

}  // namespace tessaryn
