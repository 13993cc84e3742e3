// The installer runner against real shells, with HOME in a temporary folder and the
// environment passed to the runner (the process environment is never changed).
#include "installer/installer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <thread>

#include "core/command.h"
#include "core/fs_util.h"
#include "core/process.h"
#include "core/tasks.h"

namespace tessaryn {
namespace {
namespace fs = std::filesystem;

// Owns a fresh directory under the system temp folder and removes it with all its contents when it
// goes out of scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tessaryn-installer-XXXXXX").string();
    // `mkdtemp` overwrites the XXXXXX in the buffer in place and returns that buffer, so `tmpl`
    // must stay a writable string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The default mode has no execute bit, so a script written this way exists but cannot be run. The
// denied-shell case depends on this.
void write_text(const fs::path& path, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// Our environment minus `removed`, plus `added`.
std::vector<std::string> env_for(const std::vector<std::string>& added,
                                 const std::vector<std::string>& removed = {}) {
  std::vector<std::string> out;
  for (auto& entry : environment_with(added)) {
    // The name is the text before the first '='. An entry with no '=' uses the whole entry as its
    // name.
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& r : removed) drop |= (r == name);
    if (!drop) out.push_back(entry);
  }
  return out;
}

InstallerOptions options_with_home(const fs::path& home,
                                   std::vector<fs::path> shells = {"/bin/zsh", "/bin/bash",
                                                                   "/usr/bin/bash", "/bin/sh"}) {
  InstallerOptions o;
  o.shells = std::move(shells);
  // The workspace variable is removed so that a value inherited by the test process cannot change
  // the directory a command runs in.
  o.env = env_for({"HOME=" + home.string()}, {"TESSARYN_WORKSPACE_DIR"});
  return o;
}

TEST(InstallerScript, ComposesThePreludesThenTheCommandLine) {
  // Each prelude ends in `|| true;`, so a failing startup file or a missing nvm never stops the
  // command line. `.zshrc` is read with its output discarded and standard input from /dev/null,
  // which the startup-file test relies on.
  const std::string expected =
      R"x([ -f "$HOME/.zshrc" ] && . "$HOME/.zshrc" >/dev/null 2>&1 </dev/null || true; )x"
      R"x(export PATH="$HOME/.local/bin:$HOME/.cargo/bin:/opt/homebrew/bin:/opt/homebrew/sbin:)x"
      R"x(/usr/local/bin:$HOME/Library/pnpm:$HOME/.local/share/pnpm:$HOME/.bun/bin:$PATH"; )x"
      R"x(export NVM_DIR="$HOME/.nvm"; [ -s "$NVM_DIR/nvm.sh" ] && \. "$NVM_DIR/nvm.sh" >/dev/null 2>&1 || true; )x"
      R"x(mkdir -p "$HOME/.tessaryn/workspace" && if [ "$(pwd)" = "/" ]; then if [ -n "$TESSARYN_WORKSPACE_DIR" ] && )x"
      R"x([ -d "$TESSARYN_WORKSPACE_DIR" ]; then cd "$TESSARYN_WORKSPACE_DIR"; else cd "$HOME/.tessaryn/workspace"; fi; fi || true; )x"
      R"x(node --version && echo 'a "b"')x";
  EXPECT_EQ(compose_install_script(R"x(node --version && echo 'a "b"')x"), expected);
}

struct RunCase {
  const char* command;
  bool success;
  std::optional<int> exit_code;
  const char* output;
  const char* error;
};

// Every shell the runner may pick must report the same things.
TEST(InstallerRun, ReportsStatusAndTrimmedOutputsInEveryShell) {
  TempDir home;
  // Outputs are expected trimmed: "  v1.2.3\n" becomes "v1.2.3". The invalid byte \377 becomes the
  // UTF-8 replacement character EF BF BD. A shell killed by a signal has no exit code. The
  // 200000-line case shows the runner drains the pipe while the command runs.
  const RunCase cases[] = {
      {"exit 3", false, 3, "", ""},
      {"printf '  v1.2.3\\n'", true, 0, "v1.2.3", ""},
      {"echo out; echo '  oops ' >&2; exit 1", false, 1, "out", "oops"},
      {"printf 'a\\377b'", true, 0,
       "a\xEF\xBF\xBD"
       "b",
       ""},
      {"echo before; kill -9 $$; echo after", false, std::nullopt, "before", ""},
      {"seq 1 200000 | tail -n 1", true, 0, "200000", ""},  // more than a pipe buffer
  };
  // Each shell gets its own options with a one-entry shell list, so the runner has no other shell
  // to fall back to.
  for (const char* shell : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    auto opts = options_with_home(home.path(), {shell});
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell) + ": " + c.command);
      auto r = run_install_command(c.command, opts);
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ((*r)["success"], c.success);
      // `installed` is expected to equal `success` in every case.
      EXPECT_EQ((*r)["installed"], c.success);
      EXPECT_EQ((*r)["output"], c.output);
      EXPECT_EQ((*r)["error"], c.error);
      if (c.exit_code) {
        EXPECT_EQ((*r)["exit_code"], *c.exit_code);
      } else {
        EXPECT_TRUE((*r)["exit_code"].is_null());
      }
      EXPECT_TRUE((*r)["duration_ms"].is_number_unsigned());
    }
  }
}

TEST(InstallerRun, MeasuresTheDuration) {
  TempDir home;
  auto r = run_install_command("sleep 0.3", options_with_home(home.path()));
  ASSERT_TRUE(r.has_value()) << r.error();
  // Only a lower bound is checked, because scheduling can only make the run longer.
  EXPECT_GE((*r)["duration_ms"].get<uint64_t>(), 300u);
}

TEST(InstallerRun, ShellChoiceSkipsMissingPathsAndFailsWhenNoneExists) {
  TempDir home;
  // `$0` prints the path of the shell that ran the line. This shows the missing first entry was
  // skipped.
  auto r = run_install_command("echo $0",
                               options_with_home(home.path(), {"/nonexistent/zsh", "/bin/bash"}));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["output"], "/bin/bash");

  auto none = run_install_command("true", options_with_home(home.path(), {"/nonexistent/zsh"}));
  ASSERT_FALSE(none.has_value());
  // With no existing shell the run itself fails, and the error text takes the system error's form.
  EXPECT_EQ(none.error(), "No such file or directory (os error 2)");

  // The first existing path is the shell, even when it cannot run.
  TempDir dir;
  // Written without an execute bit, this file exists but cannot run. The expected EACCES shows the
  // runner does not go on to /bin/bash.
  write_text(dir.path() / "zsh", "#!/bin/sh\necho hi\n");
  auto denied = run_install_command(
      "true", options_with_home(home.path(), {dir.path() / "zsh", "/bin/bash"}));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
}

TEST(InstallerRun, StartupFileNeverLeaksOrStopsTheCommandLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"echo NOISE; echo NOISE-ERR >&2; false\n", "ran"},
      {"echo NOISE\nif then fi (\n", "ran"},                   // syntax error
      {"cat; echo NOISE\nreturn 7\n", "ran"},                  // reads standard input, then fails
      {"export FROM_ZSHRC=yes\necho NOISE >&2\n", "ran yes"},  // its settings still apply
  };
  for (const auto& [zshrc, output] : cases) {
    SCOPED_TRACE(zshrc);
    TempDir home;
    write_text(home.path() / ".zshrc", zshrc);
    // `${FROM_ZSHRC:-}` is empty when the variable is unset. The output "ran " is then trimmed to
    // "ran", which is the expected text in the first three cases.
    auto r = run_install_command("echo ran ${FROM_ZSHRC:-}",
                                 options_with_home(home.path(), {"/bin/zsh"}));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["success"], true);
    EXPECT_EQ((*r)["error"], "");
    EXPECT_EQ((*r)["output"], output);
  }
}

TEST(InstallerRun, FindsToolsInTheUsersLocalBin) {
  TempDir home;
  write_text(home.path() / ".local/bin/tessaryn-probe-tool", "#!/bin/sh\necho tool-ok \"$@\"\n",
             fs::perms::owner_all);
  auto opts = options_with_home(home.path());
  // PATH is cut down to system folders, so the tool can only be found through the
  // `$HOME/.local/bin` entry the prelude adds.
  opts.env = env_for({"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"});
  auto r = run_install_command("tessaryn-probe-tool 1", opts);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["output"], "tool-ok 1");
  EXPECT_EQ((*r)["success"], true);
}

// A tool's endless or huge output cannot fill memory: the result keeps the start and the
// end (where the error usually is) with a marker between them.
TEST(InstallerRun, CapsEachOutputWithATruncationMarker) {
  TempDir home;
  auto opts = options_with_home(home.path());
  // The limit of 4096 is per stream. The size checks below allow 4200 to leave room for the
  // marker.
  opts.output_limit = 4096;
  // Standard error gets "failed here", then 100000 bytes of "oops" lines, so both streams overflow
  // the limit.
  auto r = run_install_command("seq 1 300000; echo failed here >&2; yes oops | head -c 100000 >&2",
                               opts);
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto out = (*r)["output"].get<std::string>();
  const auto err = (*r)["error"].get<std::string>();
  EXPECT_TRUE(out.starts_with("1\n2\n3\n"));
  EXPECT_TRUE(out.ends_with("299999\n300000"));
  EXPECT_NE(out.find(kOutputTruncatedMarker), std::string::npos);
  EXPECT_LT(out.size(), 4200u);
  EXPECT_TRUE(err.starts_with("failed here\noops\n"));
  EXPECT_NE(err.find(kOutputTruncatedMarker), std::string::npos);
  EXPECT_LT(err.size(), 4200u);
  // 1u << 20 is 1048576 bytes.
  EXPECT_EQ(kInstallOutputLimit, 1u << 20);  // the default for the commands
}

// A program the command line leaves running in the background (a server it starts)
// keeps the output pipes open; the result still comes when the shell ends, while the
// program still runs.
TEST(InstallerRun, BackgroundProgramDoesNotHoldTheResult) {
  TempDir home;
  // `$!` is the pid of the background sleep. That sleep inherits the output pipes and keeps them
  // open long after the shell exits.
  auto r = run_install_command("sleep 60 & echo $!", options_with_home(home.path(), {"/bin/sh"}));
  ASSERT_TRUE(r.has_value()) << r.error();
  const int pid = std::stoi((*r)["output"].get<std::string>());
  EXPECT_EQ((*r)["success"], true);
  // Signal 0 only probes whether the pid exists. The kill after it stops the sleep left behind by
  // the test.
  EXPECT_EQ(::kill(pid, 0), 0);  // left running, as a server started by an install would
  ::kill(pid, SIGKILL);
}

// What a command line starts (the agent runtime) carries our process id, so the ports
// list can tell it apart as ours; a value inherited from elsewhere is replaced.
TEST(InstallerRun, MarksWhatItStartsAsStartedByUs) {
  TempDir home;
  InstallerOptions opts = options_with_home(home.path(), {"/bin/sh"});
  // `env` is optional, hence `->`. The stale "=1" value stands in for one inherited from
  // elsewhere.
  opts.env->push_back(std::string(kStartedByVariable) + "=1");
  auto r = run_install_command(std::string("env | grep ^") + kStartedByVariable, opts);
  ASSERT_TRUE(r.has_value()) << r.error();
  // `grep ^NAME` anchors the name at the line start, so only this variable's own line is printed.
  EXPECT_EQ((*r)["output"], std::string(kStartedByVariable) + "=" + std::to_string(::getpid()));
}

TEST(InstallerRun, RunsInTheWorkspaceWhenStartedFromRoot) {
  TempDir home;
  TempDir elsewhere;
  const fs::path workspace = home.path() / ".tessaryn/workspace";
  struct Case {
    fs::path cwd;
    std::optional<std::string> workspace_env;
    fs::path expected;
  };
  // The workspace is used only when the start directory is "/". The variable's folder wins only if
  // it is set, non-empty and exists. A missing or empty value falls back to the home workspace.
  // Any other start directory is kept as it is.
  const Case cases[] = {
      {"/", std::nullopt, workspace},
      {"/", elsewhere.path().string(), elsewhere.path()},
      {"/", (home.path() / "missing").string(), workspace},
      {"/", "", workspace},
      {elsewhere.path(), std::nullopt, elsewhere.path()},
      {elsewhere.path(), home.path().string(), elsewhere.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.string() + " / " + c.workspace_env.value_or("(unset)"));
    // Removing the workspace before each case lets the check below prove that every run creates it
    // again.
    fs::remove_all(workspace);
    auto opts = options_with_home(home.path());
    opts.cwd = c.cwd;
    if (c.workspace_env) {
      // Setting `env` again replaces the list from `options_with_home`, which had dropped the
      // variable.
      opts.env =
          env_for({"HOME=" + home.path().string(), "TESSARYN_WORKSPACE_DIR=" + *c.workspace_env});
    }
    auto r = run_install_command("pwd", opts);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["output"], c.expected.string());
    EXPECT_TRUE(fs::is_directory(workspace));  // created on every run
  }
}

TEST(InstallerLog, AppendsLinesAndCreatesTheFileWithOpenMode) {
  TempDir dir;
  const fs::path log = dir.path() / "install.log";
  // `umask` can only be read by setting it, so the old mask is put straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);

  EXPECT_TRUE(append_install_log(log, "a"));
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // New files get 0666 less the umask; with a mask of 022 that is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_TRUE(append_install_log(log, "b"));
  EXPECT_TRUE(append_install_log(log, ""));
  // Each call adds one newline, so an empty line still adds "\n".
  EXPECT_EQ(read_file(log).value(), "a\nb\n\n");
}

TEST(InstallerLog, AnswersFalseWhenTheLogCannotBeOpened) {
  TempDir dir;
  EXPECT_FALSE(append_install_log(dir.path() / "missing-dir/install.log", "a"));
  EXPECT_FALSE(append_install_log(dir.path(), "a"));  // a directory

  // A link planted under the log's name is not followed; its target stays untouched.
  const fs::path target = dir.path() / "victim";
  write_text(target, "keep\n");
  fs::create_symlink(target, dir.path() / "install.log");
  // Opening the log fails on the planted link, so append answers false and the target keeps its
  // text.
  EXPECT_FALSE(append_install_log(dir.path() / "install.log", "a"));
  EXPECT_EQ(read_file(target).value(), "keep\n");
}

// "dddd-dd-ddTdd:dd:dd", an optional fraction of 3, 6 or 9 digits, then "+00:00".
bool looks_like_rfc3339_utc(const std::string& text) {
  // In `shape`, 'd' stands for any digit and every other character must match exactly.
  auto matches = [](std::string_view s, std::string_view shape) {
    if (s.size() != shape.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) {
        return false;
      }
    }
    return true;
  };
  std::string_view t = text;
  // 25 is the 19-character date-time plus the 6-character "+00:00". Shorter text cannot fit both.
  if (t.size() < 25 || !matches(t.substr(0, 19), "dddd-dd-ddTdd:dd:dd") || !t.ends_with("+00:00")) {
    return false;
  }
  // The fraction is whatever lies between the two fixed parts. For "...07.500+00:00" that is
  // ".500", for a 29-character text with no fraction it is empty.
  std::string_view frac = t.substr(19, t.size() - 25);
  return frac.empty() || matches(frac, ".ddd") || matches(frac, ".dddddd") ||
         matches(frac, ".ddddddddd");
}

TEST(InstallerDiagnostics, ReadsTheEnvironmentWithFallbacks) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    const char* shell;
    const char* home;
    const char* path;
  };
  // A missing SHELL gives "/bin/bash". HOME wins over USERPROFILE. A HOME holding a byte that is
  // not valid UTF-8 falls back to USERPROFILE. An invalid SHELL falls back to the default. A
  // missing PATH gives "".
  const Case cases[] = {
      {{}, "/bin/bash", "", ""},
      {{{"SHELL", "/usr/bin/fish"}, {"HOME", "/home/u"}, {"USERPROFILE", "/p"}, {"PATH", "/bin"}},
       "/usr/bin/fish",
       "/home/u",
       "/bin"},
      {{{"USERPROFILE", "/p"}}, "/bin/bash", "/p", ""},
      {{{"HOME", "/home/\xFF"}, {"USERPROFILE", "/p"}, {"SHELL", "\xFE"}}, "/bin/bash", "/p", ""},
  };
  for (const auto& c : cases) {
    InstallerOptions opts;
    // The lookup is injected, so the process environment is never read or changed here.
    opts.env_lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    Json d = installer_diagnostics(opts);
    EXPECT_EQ(d["shell"], c.shell);
    EXPECT_EQ(d["homeDir"], c.home);
    EXPECT_EQ(d["pathEnv"], c.path);
    EXPECT_EQ(d["platform"], "linux");
    EXPECT_EQ(d["arch"], "x86_64");
    EXPECT_EQ(d["hasLinux"], true);
  }
  // The real environment, keys in sorted order.
  Json d = installer_diagnostics();
  std::vector<std::string> keys;
  // The Json iterator walks keys in its own stored order.
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "hasLinux", "homeDir", "pathEnv", "platform",
                                            "shell", "timestamp"}));
  EXPECT_TRUE(looks_like_rfc3339_utc(d["timestamp"].get<std::string>())) << d["timestamp"];
}

TEST(InstallerDiagnostics, TimestampShowsOnlyTheDigitsItNeeds) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{2024y / March / 9} + 13h + 5min + 7s;
  // The fraction uses the fewest of 3, 6 or 9 digits that show the value exactly. 500ms gives
  // ".500", 123456us gives ".123456", 1ns gives nine digits, and a whole second gives no fraction
  // at all.
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00+00:00"},
      {base, "2024-03-09T13:05:07+00:00"},
      {base + 500ms, "2024-03-09T13:05:07.500+00:00"},
      {base + 1ms, "2024-03-09T13:05:07.001+00:00"},
      {base + 123456us, "2024-03-09T13:05:07.123456+00:00"},
      {base + 1000us + 0us, "2024-03-09T13:05:07.001+00:00"},
      {base + 1ns, "2024-03-09T13:05:07.000000001+00:00"},
      {base + 999999999ns, "2024-03-09T13:05:07.999999999+00:00"},
  };
  for (const auto& [when, text] : cases) EXPECT_EQ(rfc3339_utc(when), text);
}

// Several long installs at once neither hold the workers nor wait for each other, and
// quick commands keep answering while they run.
TEST(InstallerCommands, LongRunsDoNotBlockOtherCommands) {
  TempDir home;
  const fs::path flag = home.path() / "go";
  InstallerOptions opts = options_with_home(home.path());
  opts.log_path = home.path() / "install.log";
  // A single worker, so any command that held it would make the calls below wait.
  TaskRuntime runtime(1);
  Dispatcher dispatcher(runtime);
  dispatcher.add(installer_commands(opts));

  // Polls every 0.05 s up to 600 times, about 30 s, then prints "finished" only if the flag file
  // exists.
  const std::string wait_for_flag = "i=0; while [ ! -e '" + flag.string() +
                                    "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; "
                                    "[ -e '" +
                                    flag.string() + "' ] && echo finished";
  constexpr int kRuns = 3;
  std::atomic<int> finished{0};
  std::vector<std::promise<Result<Json>>> promises(kRuns);
  std::vector<std::future<Result<Json>>> futures;
  for (int i = 0; i < kRuns; ++i) {
    futures.push_back(promises[i].get_future());
    // Even runs use check and odd runs use install, so both blocking commands are exercised at the
    // same time.
    dispatcher.dispatch(Invocation{i % 2 ? "installer_run_install" : "installer_check_command",
                                   Json{{"command", wait_for_flag}, {"targetOs", "linux"}}, "main"},
                        [&, i](Result<Json> r) {
                          ++finished;
                          promises[i].set_value(std::move(r));
                        });
  }
  // The single worker is free: task rows answer while every shell is still waiting.
  auto diag = dispatcher.call("installer_get_diagnostics", Json{{"targetOs", nullptr}});
  ASSERT_TRUE(diag.has_value()) << diag.error();
  EXPECT_EQ((*diag)["platform"], "linux");
  EXPECT_EQ(dispatcher.call("installer_write_log", Json{{"line", "a"}}).value(), true);
  EXPECT_EQ(dispatcher.call("installer_write_log", Json{{"line", "b"}}).value(), true);
  // No run can have finished yet, because the flag does not exist.
  EXPECT_EQ(finished.load(), 0);

  // Creating the empty flag file releases every waiting shell at once.
  write_text(flag, "");
  for (auto& f : futures) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["success"], true);
    EXPECT_EQ((*r)["output"], "finished");
  }
  // The log holds only the two lines written through the command. The installs added nothing to
  // it.
  EXPECT_EQ(read_file(opts.log_path).value(), "a\nb\n");
}

TEST(InstallerCommands, RowsAndArgumentErrors) {
  auto rows = installer_commands();
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"installer_check_command", "installer_run_install",
                                             "installer_write_log", "installer_get_diagnostics",
                                             "installer_cancel_install"}));
  // Cancel runs as a task while check and install run as blocking work, so a cancel can still run
  // while installs are going.
  EXPECT_EQ(rows[4].exec, CommandExec::Task);
  EXPECT_EQ(rows[0].exec, CommandExec::Blocking);
  EXPECT_EQ(rows[1].exec, CommandExec::Blocking);

  TaskRuntime runtime(1);
  Dispatcher dispatcher(runtime);
  dispatcher.add(std::move(rows));
  // A wrong key name is reported as the required key being missing.
  EXPECT_EQ(dispatcher.call("installer_run_install", Json{{"cmd", "true"}}).error(),
            "command installer_run_install missing required key command");
  // Only the prefix is checked, because the rest of the text comes from the type conversion.
  auto bad = dispatcher.call("installer_check_command", Json{{"command", 5}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(
      bad.error().starts_with("invalid args `command` for command `installer_check_command`: "))
      << bad.error();
  EXPECT_EQ(dispatcher.call("installer_write_log", Json::object()).error(),
            "command installer_write_log missing required key line");
  auto bad_cancel = dispatcher.call("installer_cancel_install", Json{{"command", 5}});
  ASSERT_FALSE(bad_cancel.has_value());
  EXPECT_TRUE(bad_cancel.error().starts_with(
      "invalid args `command` for command `installer_cancel_install`: "))
      << bad_cancel.error();
}

// Waits (up to a generous limit) until `check` holds; false when it never did.
template <typename F>
bool eventually(F check) {
  // The limit is 20 s and the check runs every 10 ms. The limit only bounds a failing test.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!check()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Ended, or a zombie waiting for its new parent to reap it.
bool process_gone(pid_t pid) {
  // The stat file cannot be read once the process has been reaped, which leaves `text` empty.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  // The name in parentheses may itself contain ')', so the last ')' is used. The state letter is
  // two characters after it.
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Cancel ends the install started with the given text (its shell and the program the
// shell started), and its run answers with a failed result; an install of another text
// runs on until a cancel without a text ends every install.
TEST(InstallerCommands, CancelEndsTheProcessGroupOfTheRunningInstall) {
  TempDir home;
  TaskRuntime runtime(1);
  Dispatcher dispatcher(runtime);
  dispatcher.add(installer_commands(options_with_home(home.path())));

  struct Run {
    std::string command;
    fs::path pid_file;
    std::promise<Result<Json>> promise;
    // `promise` is declared before `future`, so it is built first and this initializer is valid.
    std::future<Result<Json>> future = promise.get_future();
  };
  // Each `Run` lives on the heap, so the raw pointer captured by its callback stays valid as the
  // vector grows.
  std::vector<std::unique_ptr<Run>> runs;
  for (const char* name : {"first", "second"}) {
    auto run = std::make_unique<Run>();
    run->pid_file = home.path() / name;
    // A program that outlives a plain kill of the shell unless its group is ended.
    run->command = "sleep 600 & echo $! > '" + run->pid_file.string() + ".tmp' && mv '" +
                   run->pid_file.string() + ".tmp' '" + run->pid_file.string() + "'; wait";
    dispatcher.dispatch(
        Invocation{"installer_run_install", Json{{"command", run->command}}, "main"},
        [r = run.get()](Result<Json> result) { r->promise.set_value(std::move(result)); });
    runs.push_back(std::move(run));
  }
  std::vector<pid_t> sleepers;
  for (auto& run : runs) {
    ASSERT_TRUE(eventually([&] { return fs::exists(run->pid_file); }));
    sleepers.push_back(std::stoi(read_file(run->pid_file).value()));
  }

  // A text that matches no running install ends nothing and answers false.
  EXPECT_EQ(dispatcher.call("installer_cancel_install", Json{{"command", "sleep 1"}}).value(),
            false);
  EXPECT_EQ(
      dispatcher.call("installer_cancel_install", Json{{"command", runs[0]->command}}).value(),
      true);
  ASSERT_EQ(runs[0]->future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto first = runs[0]->future.get();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["success"], false);
  EXPECT_EQ((*first)["installed"], false);
  // An install ended by cancel has a null exit code, like one killed by a signal.
  EXPECT_TRUE((*first)["exit_code"].is_null());
  EXPECT_TRUE(eventually([&] { return process_gone(sleepers[0]); }));

  // The second install, started with a different text, is still running.
  EXPECT_FALSE(process_gone(sleepers[1]));
  // An empty object means no text, which ends every running install.
  EXPECT_EQ(dispatcher.call("installer_cancel_install", Json::object()).value(), true);
  ASSERT_EQ(runs[1]->future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(runs[1]->future.get().value()["success"], false);
  EXPECT_TRUE(eventually([&] { return process_gone(sleepers[1]); }));

  // A null text with nothing left running answers false.
  EXPECT_EQ(dispatcher.call("installer_cancel_install", Json{{"command", nullptr}}).value(), false);
}

}  // namespace
}  // namespace tessaryn
