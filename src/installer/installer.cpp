#include "installer/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "core/env.h"
#include "core/io_error.h"
#include "core/process.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace tessaryn {
namespace fs = std::filesystem;

namespace {

// Sourced quietly so that a noisy or failing start-up file never reaches the output.
constexpr std::string_view kZshrcPrelude =
    "[ -f \"$HOME/.zshrc\" ] && . \"$HOME/.zshrc\" >/dev/null 2>&1 </dev/null || true;";

// Per-user tool directories, ahead of the inherited PATH so that they win over it. A
// desktop launcher starts us with a minimal PATH that lacks all of them.
constexpr std::string_view kToolDirs[] = {
    "$HOME/.local/bin", "$HOME/.cargo/bin",   "/opt/homebrew/bin",       "/opt/homebrew/sbin",
    "/usr/local/bin",   "$HOME/Library/pnpm", "$HOME/.local/share/pnpm", "$HOME/.bun/bin",
};

constexpr std::string_view kNvmPrelude =
    "export NVM_DIR=\"$HOME/.nvm\"; [ -s \"$NVM_DIR/nvm.sh\" ] && \\. \"$NVM_DIR/nvm.sh\" "
    ">/dev/null 2>&1 || true;";

// Started from a desktop launcher our working directory is "/": tools that write into
// the current directory get the workspace instead.
constexpr std::string_view kWorkspacePrelude =
    "mkdir -p \"$HOME/.tessaryn/workspace\" && if [ \"$(pwd)\" = \"/\" ]; then if [ -n "
    "\"$TESSARYN_WORKSPACE_DIR\" ] && [ -d \"$TESSARYN_WORKSPACE_DIR\" ]; then cd "
    "\"$TESSARYN_WORKSPACE_DIR\"; else cd \"$HOME/.tessaryn/workspace\"; fi; fi || true;";

std::string path_prelude() {
  std::string out = "export PATH=\"";
  for (auto dir : kToolDirs) {
    out += dir;
    out += ':';
  }
  out += "$PATH\";";
  return out;
}

std::optional<fs::path> choose_shell(const std::vector<fs::path>& shells) {
  for (const auto& shell : shells) {
    struct stat st;
    if (::stat(shell.c_str(), &st) == 0) return shell;
  }
  return std::nullopt;
}

std::string clean_output(const std::string& bytes) {
  return std::string(trim_whitespace(utf8_lossy(bytes)));
}

Json command_result(const ProcessOutput& out, std::chrono::steady_clock::duration elapsed) {
  const bool success = out.exit_code.has_value() && *out.exit_code == 0;
  Json result = Json::object();
  result["success"] = success;
  result["installed"] = success;
  result["output"] = clean_output(out.out);
  result["error"] = clean_output(out.err);
  result["exit_code"] = out.exit_code ? Json(*out.exit_code) : Json(nullptr);
  result["duration_ms"] =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return result;
}

std::optional<std::string> lookup(const InstallerOptions& options, const char* name) {
  if (options.env_lookup) {
    auto value = options.env_lookup(name);
    if (value && !utf8_is_valid(*value)) return std::nullopt;
    return value;
  }
  return env_text(name);
}

// The installs now running, by their command text (the same text may run more than once
// at a time), each with the stop source that cancels it.
class RunningInstalls {
 public:
  using Entry = std::multimap<std::string, std::stop_source>::iterator;

  Entry add(const std::string& command) {
    std::lock_guard lock(mutex_);
    return runs_.emplace(command, std::stop_source());
  }
  void remove(Entry entry) {
    std::lock_guard lock(mutex_);
    runs_.erase(entry);
  }
  // Stops the runs of `command`, or every run when none; whether there was one.
  bool cancel(const std::optional<std::string>& command) {
    std::lock_guard lock(mutex_);
    auto [first, last] =
        command ? runs_.equal_range(*command) : std::pair(runs_.begin(), runs_.end());
    bool any = false;
    for (auto it = first; it != last; ++it) {
      it->second.request_stop();
      any = true;
    }
    return any;
  }

 private:
  std::mutex mutex_;
  std::multimap<std::string, std::stop_source> runs_;
};

Result<Json> run_row(const Args& args, const InstallerOptions& options,
                     RunningInstalls* running = nullptr) {
  auto command = args.required<std::string>("command");
  if (!command) return fail(command.error());
  auto target = args.optional<std::string>("targetOs");  // accepted, without effect
  if (!target) return fail(target.error());
  if (!running) return run_install_command(*command, options);
  auto entry = running->add(*command);
  auto result = run_install_command(*command, options, entry->second.get_token());
  running->remove(entry);
  return result;
}

}  // namespace

std::string compose_install_script(std::string_view command) {
  std::string script;
  script += kZshrcPrelude;
  script += ' ';
  script += path_prelude();
  script += ' ';
  script += kNvmPrelude;
  script += ' ';
  script += kWorkspacePrelude;
  script += ' ';
  script += command;
  return script;
}

Result<Json> run_install_command(std::string_view command, const InstallerOptions& options,
                                 std::stop_token stop) {
  const auto started = std::chrono::steady_clock::now();
  auto shell = choose_shell(options.shells);
  if (!shell) return fail(os_error_text(ENOENT));

  // Report why the shell cannot start (say, permission denied) rather than "not found".
  if (::access(shell->c_str(), X_OK) != 0) return fail(last_os_error());

  ProcessSpec params;
  params.argv = {shell->string(), "-l", "-c", compose_install_script(command)};
  // Marks what the command line starts as started by us (the ports list shows the agent
  // runtime started this way as the application's own).
  const std::string started_by = std::string(kStartedByVariable) + "=" + std::to_string(::getpid());
  if (options.env) {
    params.env = *options.env;
    std::erase_if(*params.env, [](const std::string& entry) {
      return entry.starts_with(std::string(kStartedByVariable) + "=");
    });
    params.env->push_back(started_by);
  } else {
    params.env = environment_with({started_by});
  }
  params.cwd = options.cwd;
  params.output_limit = options.output_limit;
  params.stop = std::move(stop);
  auto out = run_process(params);
  if (!out) return fail(out.error());
  return command_result(*out, std::chrono::steady_clock::now() - started);
}

bool append_install_log(const fs::path& log_path, std::string_view line) {
  // The log lives in a world-writable folder under a fixed name: never follow a link
  // planted there, or our lines would land in whatever file it points at.
  int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  std::string record(line);
  record += '\n';
  // One write per line, so lines of concurrent callers never interleave.
  size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::write(fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // write errors are not the caller's concern
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  int64_t secs = ns_total / 1'000'000'000;
  int64_t nanos = ns_total % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char base[64];
  std::snprintf(base, sizeof base, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(base);
  char frac[16];
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    }
    out += frac;
  }
  out += "+00:00";
  return out;
}

Json installer_diagnostics(const InstallerOptions& options) {
  Json d = Json::object();
  d["timestamp"] = rfc3339_utc(std::chrono::system_clock::now());
  d["platform"] = "linux";
  d["arch"] = "x86_64";
  d["shell"] = lookup(options, "SHELL").value_or("/bin/bash");
  auto home = lookup(options, "HOME");
  if (!home) home = lookup(options, "USERPROFILE");
  d["homeDir"] = home.value_or("");
  d["pathEnv"] = lookup(options, "PATH").value_or("");
  d["hasLinux"] = true;
  return d;
}

std::vector<CommandRow> installer_commands() { return installer_commands(InstallerOptions{}); }

std::vector<CommandRow> installer_commands(InstallerOptions options) {
  auto opts = std::make_shared<const InstallerOptions>(std::move(options));
  auto running = std::make_shared<RunningInstalls>();
  std::vector<CommandRow> rows;
  // The shell runs on a blocking-work thread so a long install never holds a worker.
  rows.push_back({"installer_check_command", CommandExec::Blocking,
                  [opts](const Args& args, const CallContext&) { return run_row(args, *opts); }});
  rows.push_back({"installer_run_install", CommandExec::Blocking,
                  [opts, running](const Args& args, const CallContext&) {
                    return run_row(args, *opts, running.get());
                  }});
  rows.push_back({"installer_write_log", CommandExec::Task,
                  [opts](const Args& args, const CallContext&) -> Result<Json> {
                    auto line = args.required<std::string>("line");
                    if (!line) return fail(line.error());
                    return Json(append_install_log(opts->log_path, *line));
                  }});
  rows.push_back({"installer_get_diagnostics", CommandExec::Task,
                  [opts](const Args& args, const CallContext&) -> Result<Json> {
                    auto target = args.optional<std::string>("targetOs");
                    if (!target) return fail(target.error());
                    return installer_diagnostics(*opts);
                  }});
  // Ends the process group of the running installs of `command` (every install when it
  // is absent); their installer_run_install calls answer at once. Only installs are
  // listed: a check is short and is never cancelled.
  rows.push_back({"installer_cancel_install", CommandExec::Task,
                  [running](const Args& args, const CallContext&) -> Result<Json> {
                    auto command = args.optional<std::string>("command");
                    if (!command) return fail(command.error());
                    return Json(running->cancel(*command));
                  }});
  return rows;
}

}  // namespace tessaryn
