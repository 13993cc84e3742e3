/*
 * Works out how a session's shell starts from environment entries held as "NAME=value" strings.
 * The shell's environment is rebuilt through an order-keeping builder, where a repeated name keeps
 * its first slot but takes the latest value. Lookups scan every entry, so the last match wins. The
 * directory is settled in two steps, requested_directory and then start_directory, with HOME,
 * USERPROFILE and the account's home as fallbacks.
 */
#include "terminal/shell_setup.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "core/fs_util.h"
#include "core/process.h"

extern char** environ;

namespace tessaryn::terminal_detail {
namespace {

// Name/value pairs in first-seen order; setting a name again replaces its value.
class EnvBuilder {
 public:
  void set_entry(const std::string& entry) {
    size_t eq = entry.find('=');
    // An entry with no '=' or an empty name is dropped; the value is all after the first '=', so
    // "A=b=c" sets A to "b=c".
    if (eq == std::string::npos || eq == 0) return;
    set(entry.substr(0, eq), entry.substr(eq + 1));
  }
  void set(const std::string& name, const std::string& value) {
    // index_ gives each name its slot in entries_; try_emplace stores a slot only for a new name,
    // so "A=1", "B=2", "A=3" yields ["A=3", "B=2"].
    auto [it, inserted] = index_.try_emplace(name, entries_.size());
    if (inserted) {
      entries_.push_back(name + "=" + value);
    } else {
      entries_[it->second] = name + "=" + value;
    }
  }
  EnvList take() { return std::move(entries_); }

 private:
  std::map<std::string, size_t> index_;
  EnvList entries_;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> env_lookup(const EnvList& env, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& entry : env) {
    size_t eq = entry.find('=');
    // A later match overwrites found, so "PATH=/a" then "PATH=/b" answers "/b".
    if (eq != std::string::npos && std::string_view(entry).substr(0, eq) == name) {
      found = entry.substr(eq + 1);
    }
  }
  return found;
}

std::string choose_shell(const std::optional<std::string>& shell_var,
                         const std::function<bool(const std::string&)>& exists) {
  if (shell_var) return *shell_var;
  for (const char* candidate : {"/bin/zsh", "/bin/bash"}) {
    if (exists(candidate)) return candidate;
  }
  return "/bin/sh";
}

EnvList shell_environment(const EnvList& app_env, const std::string& login_shell) {
  EnvBuilder env;
  for (const auto& entry : app_env) env.set_entry(entry);
  // The application's own SHELL, when it has one, wins over the account's.
  if (!env_lookup(app_env, "SHELL")) env.set("SHELL", login_shell);
  env.set("TERM", "xterm-256color");
  env.set("COLORTERM", "truecolor");
  return env.take();
}

std::string requested_directory(const std::optional<std::string>& cwd, const EnvList& app_env) {
  if (cwd) {
    std::string_view text = *cwd;
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    std::string trimmed(text);
    // A cwd that is blank after trimming falls through to the home fallbacks.
    if (!trimmed.empty() && path_exists(trimmed, Symlinks::Follow)) return trimmed;
  }
  if (auto home = env_lookup(app_env, "HOME")) return *home;
  if (auto profile = env_lookup(app_env, "USERPROFILE")) return *profile;
  return ".";
}

std::optional<std::string> start_directory(const std::string& requested, const EnvList& shell_env,
                                           const std::optional<std::string>& account_home) {
  if (is_directory(requested)) return requested;
  if (auto home = env_lookup(shell_env, "HOME")) return home;
  return account_home;
}

std::optional<std::string> resolve_program(const std::string& program, const EnvList& env) {
  if (program.empty()) return std::nullopt;
  // A path is taken as it is: exec reports why it cannot run.
  if (program.find('/') != std::string::npos) return program;
  auto found =
      find_in_path(program, env_lookup(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
  if (!found) return std::nullopt;
  return found->string();
}

AccountInfo current_account() {
  AccountInfo info;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  // ERANGE means the buffer is too small; it doubles until the lookup fits or it reaches 1 MiB,
  // e.g. 16384 takes six doublings to 1048576.
  while (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // found stays null when no entry exists or the lookup failed, so the defaults stand.
  if (found != nullptr) {
    if (found->pw_shell != nullptr && found->pw_shell[0] != '\0')
      info.login_shell = found->pw_shell;
    if (found->pw_dir != nullptr && found->pw_dir[0] != '\0') info.home = found->pw_dir;
  }
  return info;
}

EnvList process_environment() {
  EnvList out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace tessaryn::terminal_detail
