// Environment access.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tessaryn {

// The variable's value, or none when it is absent.
std::optional<std::string> env_var(const char* name);
// The variable's value when it is present and valid UTF-8 text.
std::optional<std::string> env_text(const char* name);
// HOME when set and valid text, else USERPROFILE under the same rule.
std::optional<std::filesystem::path> home_or_userprofile();

// The per-user application data directory: XDG_DATA_HOME when it holds an absolute path,
// else $HOME/.local/share, joined with "com.tessaryn.app". None when neither resolves.
std::optional<std::filesystem::path> app_data_dir();

inline constexpr const char* kAppIdentifier = "com.tessaryn.app";
inline constexpr const char* kProductName = "Tessaryn";

}  // namespace tessaryn
