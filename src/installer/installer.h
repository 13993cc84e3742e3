// Installer runner: runs the install page's check and install command lines in a
// prepared login shell, appends to the shared install log, and describes the
// environment those command lines run in.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/json.h"
#include "core/result.h"

namespace tessaryn {

inline constexpr const char* kInstallLogPath = "/tmp/tessaryn-install.log";
// Most bytes kept of each output of a command line; a longer output keeps its start
// and its end around a marker that says how much was left out.
inline constexpr size_t kInstallOutputLimit = 1 << 20;

struct InstallerOptions {
  std::filesystem::path log_path = kInstallLogPath;
  // Tried in order; the first path that exists runs the command line.
  std::vector<std::filesystem::path> shells = {"/bin/zsh", "/bin/bash", "/usr/bin/bash", "/bin/sh"};
  // none: the application's own environment and working directory (tests pass their own
  // so that nothing changes the process-wide environment under running threads).
  std::optional<std::vector<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  size_t output_limit = kInstallOutputLimit;
  // Reads one environment variable for the diagnostics; none: the process environment
  // (a value that is not valid UTF-8 counts as not set).
  std::function<std::optional<std::string>(const char*)> env_lookup;
};

// The full shell text run for `command`: the zsh start-up, PATH, NVM and workspace
// preludes, then the command line unchanged.
std::string compose_install_script(std::string_view command);

// Runs `command` in the prepared login shell and waits for it (blocks; no time limit).
// The result comes when the shell ends, even while a program it left running in the
// background still holds its outputs. A stop request on `stop` kills the shell's process
// group and the result comes at once (`success` false, `exit_code` null).
// The result is the `CommandResult` object; the error is the text of a start failure.
Result<Json> run_install_command(std::string_view command, const InstallerOptions& options = {},
                                 std::stop_token stop = {});

// Appends `line` and a line feed to the log; false when the log cannot be opened.
bool append_install_log(const std::filesystem::path& log_path, std::string_view line);

// The diagnostics object, read from the environment at the moment of the call.
Json installer_diagnostics(const InstallerOptions& options = {});

// RFC 3339 in UTC with "+00:00", a fraction only when there is one (3, 6 or 9 digits).
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// Rows, in order: installer_check_command, installer_run_install, installer_write_log,
// installer_get_diagnostics, installer_cancel_install. The rows of one call share the
// list of running installs that installer_cancel_install ends.
std::vector<CommandRow> installer_commands();
std::vector<CommandRow> installer_commands(InstallerOptions options);

}  // namespace tessaryn
