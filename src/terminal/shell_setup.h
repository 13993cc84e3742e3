// How a terminal session's shell is chosen and started: program, environment and
// directory. Pure functions of the application environment (given as "NAME=value"
// entries), so they can be checked without touching the process environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::terminal_detail {

using EnvList = std::vector<std::string>;

// The value of `name` in `env` (the last entry wins), or none.
std::optional<std::string> env_lookup(const EnvList& env, std::string_view name);

// SHELL when set (used unchanged, even when empty); otherwise the first of /bin/zsh,
// /bin/bash that exists; otherwise /bin/sh.
std::string choose_shell(const std::optional<std::string>& shell_var,
                         const std::function<bool(const std::string&)>& exists);

// The shell's environment: the application's own, SHELL defaulting to the account's
// login shell when the application has none, and TERM/COLORTERM for a 256-colour,
// true-colour terminal. Entries without "=" are skipped; bytes pass unchanged.
EnvList shell_environment(const EnvList& app_env, const std::string& login_shell);

// The requested directory trimmed of surrounding white space when it names an existing
// path; otherwise HOME, else USERPROFILE, else ".".
std::string requested_directory(const std::optional<std::string>& cwd, const EnvList& app_env);

// Where the shell starts: `requested` when it is a directory, otherwise the home
// directory (HOME of the shell's environment, else `account_home`). None when there is
// no home directory to fall back on.
std::optional<std::string> start_directory(const std::string& requested, const EnvList& shell_env,
                                           const std::optional<std::string>& account_home);

// Resolves a program name without a slash on the PATH of `env`; a name with a slash is
// returned unchanged. None when nothing executable is found (or the name is empty).
std::optional<std::string> resolve_program(const std::string& program, const EnvList& env);

// The account database's login shell ("/bin/sh" when none is recorded) and home.
struct AccountInfo {
  std::string login_shell = "/bin/sh";
  std::optional<std::string> home;
};
AccountInfo current_account();

// This process's environment as entries.
EnvList process_environment();

}  // namespace tessaryn::terminal_detail
