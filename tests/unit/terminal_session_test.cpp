// Terminal sessions end to end: real shells on real PTYs, driven through the command rows
// by a Dispatcher, with events recorded by the fake application handle.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/command.h"
#include "core/tasks.h"
#include "fake_app_handle.h"
#include "sanitizers.h"
#include "terminal/shell_setup.h"
#include "terminal/terminal.h"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAppHandle;
using testing::RecordedEvent;

// The error text of a failed call ("" when it succeeded).
std::string error_of(const Result<Json>& r) { return r ? std::string() : r.error(); }

std::vector<std::string> base_env(const fs::path& home) {
  return {"PATH=" + terminal_detail::env_lookup(terminal_detail::process_environment(), "PATH")
                        .value_or("/usr/bin:/bin"),
          "HOME=" + home.string(), "LANG=C.UTF-8"};
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tessaryn-terminal-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_ / "home");
    std::ofstream(dir_ / "home" / ".zshrc");  // keeps zsh from starting its first-run wizard
  }

  void TearDown() override {
    dispatcher_.reset();
    state_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path home() const { return dir_ / "home"; }

  // Ends the terminal state, which waits for every pipeline: no event comes after this,
  // so what a test reads of the events afterwards is final.
  void stop() {
    dispatcher_.reset();
    state_.reset();
  }

  // Starts the terminal state; `env` is the application environment the shells see.
  void start(std::vector<std::string> env, size_t max_undelivered = 4 * 1024 * 1024) {
    TerminalOptions options;
    options.environment = std::move(env);
    options.max_undelivered_bytes = max_undelivered;
    state_ = make_terminal_state(app_, options);
    dispatcher_ = std::make_unique<Dispatcher>(runtime_);
    dispatcher_->add(terminal_commands(state_, app_));
  }
  void start_with_shell(const std::string& shell, size_t max_undelivered = 4 * 1024 * 1024) {
    auto env = base_env(home());
    env.push_back("SHELL=" + shell);
    start(env, max_undelivered);
  }
  // A "shell" that runs the given script body (it ignores the "-l" it is started with).
  std::string script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  Result<Json> call(const std::string& cmd, Json args = Json::object(),
                    const std::string& window = "main") {
    return dispatcher_->call(cmd, std::move(args), window);
  }
  std::string create(Json args = Json::object(), const std::string& window = "main") {
    auto r = call("terminal_create_session", std::move(args), window);
    EXPECT_TRUE(r.has_value()) << error_of(r);
    return r ? r->get<std::string>() : std::string();
  }
  Result<Json> input(const std::string& id, const std::string& data) {
    return call("terminal_send_input", {{"sessionId", id}, {"data", data}});
  }

  static std::vector<std::string> data_events(const std::vector<RecordedEvent>& events,
                                              const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.event == "terminal:data" && e.payload["sessionId"] == id) {
        out.push_back(e.payload["data"].get<std::string>());
      }
    }
    return out;
  }
  static std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
  }
  static size_t exits(const std::vector<RecordedEvent>& events, const std::string& id) {
    size_t n = 0;
    for (const auto& e : events) {
      if (e.event == "terminal:exit" && e.payload["sessionId"] == id) ++n;
    }
    return n;
  }
  std::string output(const std::string& id) { return joined(data_events(app_.events(), id)); }
  bool wait_output(const std::string& id, const std::string& needle,
                   std::chrono::milliseconds timeout = 10s) {
    return app_.wait_for(
        [&](const auto& events) {
          return joined(data_events(events, id)).find(needle) != std::string::npos;
        },
        timeout);
  }
  bool wait_exit(const std::string& id, std::chrono::milliseconds timeout = 10s) {
    return app_.wait_for([&](const auto& events) { return exits(events, id) > 0; }, timeout);
  }

  static inline int counter_ = 0;
  fs::path dir_;
  FakeAppHandle app_;
  TaskRuntime runtime_{4};
  std::shared_ptr<TerminalState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

std::string shell_error_prefix() { return "Failed to spawn shell: "; }

TEST_F(TerminalTest, IdsAndNamesCountSessionsThatStartedAShell) {
  start_with_shell("/bin/sh");
  EXPECT_EQ(create(), "session-0");
  EXPECT_EQ(session_name(*state_, "session-0"), "shell-1");
  EXPECT_EQ(create(), "session-1");
  EXPECT_EQ(create({{"shellType", "zsh"}}), "session-2");
  EXPECT_EQ(create(), "session-3");
  EXPECT_EQ(session_name(*state_, "session-3"), "shell-4");

  EXPECT_EQ(call("terminal_rename_session", {{"sessionId", "session-1"}, {"name", "build"}}),
            Json(true));
  EXPECT_EQ(session_name(*state_, "session-1"), "build");
  auto missing = call("terminal_rename_session", {{"sessionId", "session-9"}, {"name", "x"}});
  EXPECT_EQ(error_of(missing), "Session session-9 not found");

  auto bad_type = call("terminal_create_session", {{"shellType", 3}});
  ASSERT_FALSE(bad_type);
  EXPECT_TRUE(
      bad_type.error().starts_with("invalid args `shellType` for command "
                                   "`terminal_create_session`: "))
      << bad_type.error();
  EXPECT_EQ(create(), "session-4");  // a rejected call consumes nothing
}

TEST_F(TerminalTest, SpawnFailuresAnswerTheirTextAndConsumeNoNumber) {
  auto env = base_env(home());
  env.push_back("SHELL=");  // set but empty: taken as the program, which cannot start
  start(env);
  auto empty = call("terminal_create_session");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), shell_error_prefix() + "No such file or directory (os error 2)");

  // A missing home directory to fall back on is a start failure too.
  state_.reset();
  env = base_env(dir_ / "no-such-home");
  env.push_back("SHELL=/bin/sh");
  start(env);
  auto no_home = call("terminal_create_session", {{"cwd", "/no/such/dir"}});
  ASSERT_FALSE(no_home);
  EXPECT_TRUE(no_home.error().starts_with(shell_error_prefix())) << no_home.error();
  EXPECT_EQ(state_->next_id.load(), 0u);
  EXPECT_EQ(create({{"cwd", dir_.string()}}), "session-0");
}

// With no descriptor left for the reading handle, creation fails after the shell started:
// the number stays used, nothing is registered and the shell is reaped.
TEST_F(TerminalTest, ReaderCloneFailureStillConsumesItsNumber) {
  if (tessaryn::testing::kUnderSanitizers) GTEST_SKIP() << tessaryn::testing::kNeedsFreeDescriptors;
  start_with_shell("/bin/sh");
  EXPECT_EQ(create(), "session-0");

  // Leave exactly two free descriptor numbers: the PTY pair, and none for the clone.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlim_t limit = 0;
  for (int free_slots = 0; free_slots < 2; ++limit) {
    if (::fcntl(static_cast<int>(limit), F_GETFD) < 0) ++free_slots;
  }
  rlimit tight = old;
  tight.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto r = call("terminal_create_session");
  ::setrlimit(RLIMIT_NOFILE, &old);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to clone PTY reader: Too many open files (os error 24)");
  EXPECT_FALSE(session_name(*state_, "session-1"));
  EXPECT_EQ(create(), "session-2");
}

TEST(TerminalShellChoice, FollowsShellThenZshThenBashThenSh) {
  struct Case {
    std::optional<std::string> shell_var;
    std::vector<std::string> present;
    std::string expected;
  };
  const Case cases[] = {
      {"/usr/bin/fish", {"/bin/zsh", "/bin/bash"}, "/usr/bin/fish"},
      {"", {"/bin/zsh"}, ""},  // set but empty is used as it is
      {std::nullopt, {"/bin/zsh", "/bin/bash"}, "/bin/zsh"},
      {std::nullopt, {"/bin/bash"}, "/bin/bash"},
      {std::nullopt, {}, "/bin/sh"},
  };
  for (const auto& c : cases) {
    auto exists = [&](const std::string& p) {
      return std::find(c.present.begin(), c.present.end(), p) != c.present.end();
    };
    EXPECT_EQ(terminal_detail::choose_shell(c.shell_var, exists), c.expected);
  }
}

TEST_F(TerminalTest, ShellWithoutShellVariableAndItsEnvironment) {
  // SHELL unset: the first of zsh, bash, sh on this machine; inside, SHELL falls back to
  // the account's login shell, and TERM/COLORTERM override the application's values.
  auto env = base_env(home());
  env.push_back("TERM=dumb");
  env.push_back("COLORTERM=no");
  start(env);
  const std::string expected = terminal_detail::choose_shell(
      std::nullopt, [](const std::string& p) { return fs::exists(fs::symlink_status(p)); });
  const std::string login_shell = terminal_detail::current_account().login_shell;

  auto id = create();
  ASSERT_TRUE(input(id,
                    "printf 'S0=%s T=%s C=%s S=%s.\\n' \"$0\" \"$TERM\" \"$COLORTERM\" "
                    "\"$SHELL\"\n"));
  const std::string line =
      "S0=" + expected + " T=xterm-256color C=truecolor S=" + login_shell + ".";
  EXPECT_TRUE(wait_output(id, line)) << output(id);
}

TEST_F(TerminalTest, ApplicationShellVariableWinsInsideTheShell) {
  auto env = base_env(home());
  env.push_back("SHELL=/bin/sh");
  env.push_back("TERM=vt100");
  start(env);
  auto id = create();
  ASSERT_TRUE(input(id, "printf 'T=%s C=%s S=%s.\\n' \"$TERM\" \"$COLORTERM\" \"$SHELL\"\n"));
  EXPECT_TRUE(wait_output(id, "T=xterm-256color C=truecolor S=/bin/sh.")) << output(id);
}

TEST_F(TerminalTest, WorkingDirectoryRules) {
  start_with_shell("/bin/sh");
  std::ofstream(dir_ / "plain-file") << "x";
  const std::string tmp = fs::canonical("/tmp").string();
  const std::string home_dir = fs::canonical(home()).string();
  struct Case {
    Json cwd;
    std::string expected;
  };
  const Case cases[] = {
      {"  /tmp \t", tmp}, {"/no/such/place", home_dir}, {(dir_ / "plain-file").string(), home_dir},
      {"   ", home_dir},  {nullptr, home_dir},
  };
  for (const auto& c : cases) {
    auto id = create({{"cwd", c.cwd}});
    ASSERT_TRUE(input(id, "printf 'D=%s.\\n' \"$(pwd -P)\"\n"));
    EXPECT_TRUE(wait_output(id, "D=" + c.expected + ".")) << c.cwd << ": " << output(id);
  }
}

TEST_F(TerminalTest, GetCwdFollowsTheShellsWorkingDirectory) {
  start_with_shell("/bin/sh");
  const std::string tmp = fs::canonical("/tmp").string();
  auto id = create({{"cwd", "/tmp"}});
  ASSERT_TRUE(input(id, "echo st$((1+1))rted\n"));
  ASSERT_TRUE(wait_output(id, "st2rted"));
  EXPECT_EQ(call("terminal_get_cwd", {{"sessionId", id}}), Json(tmp));
  // A child's directory is not the shell's: only `cd` in the shell changes it.
  ASSERT_TRUE(
      input(id, "(cd / && echo sub$((2+2))) ; cd '" + home().string() + "'; echo c$((3+3))d\n"));
  ASSERT_TRUE(wait_output(id, "c6d"));
  EXPECT_EQ(call("terminal_get_cwd", {{"sessionId", id}}), Json(fs::canonical(home()).string()));
  EXPECT_EQ(error_of(call("terminal_get_cwd", {{"sessionId", "session-99"}})),
            "Session session-99 not found");
}

TEST_F(TerminalTest, SplitCharacterArrivesWholeAndInvalidByteAsReplacement) {
  // The euro sign's three bytes come in two writes 200 ms apart, so in two reads.
  start_with_shell(script("split.sh",
                          "printf 'A\\342\\202'; sleep 0.2; printf '\\254B\\n'; "
                          "sleep 0.2; printf 'X\\377Y\\n'"));
  auto id = create();
  ASSERT_TRUE(wait_exit(id));
  auto events = data_events(app_.events(), id);
  EXPECT_EQ(joined(events),
            "A\xE2\x82\xAC"
            "B\r\nX\xEF\xBF\xBDY\r\n");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), "A");  // the incomplete character waited for its last byte
}

// The event sizes of a burst depend on scheduling here (a loaded machine pauses the
// PTY for more than 4 ms); terminal_output_test checks the coalescing rule itself.
TEST_F(TerminalTest, BurstArrivesWholeInCoalescedEvents) {
  auto file = dir_ / "x100000";
  std::ofstream(file) << std::string(100000, 'x');
  start_with_shell(script("burst.sh", "dd if='" + file.string() + "' bs=100000 status=none"));
  auto id = create();
  ASSERT_TRUE(wait_exit(id));
  auto events = data_events(app_.events(), id);
  EXPECT_EQ(joined(events), std::string(100000, 'x'));
  EXPECT_LE(events.size(), 100000u / 4095);  // never more events than PTY reads
}

TEST_F(TerminalTest, KillYieldsRemainingOutputThenExactlyOneExit) {
  start_with_shell(script("hello.sh", "printf 'hello\\n'; sleep 30"));
  auto id = create();
  ASSERT_TRUE(wait_output(id, "hello\r\n"));
  EXPECT_EQ(call("terminal_kill_session", {{"sessionId", id}}), Json(true));
  ASSERT_TRUE(wait_exit(id));
  EXPECT_EQ(call("terminal_kill_session", {{"sessionId", id}}), Json(false));
  stop();
  auto events = app_.events();
  EXPECT_EQ(exits(events, id), 1u);
  EXPECT_EQ(events.back().event, "terminal:exit");  // no output after the exit
  // The shell may still report its killed child before it goes itself.
  EXPECT_TRUE(joined(data_events(events, id)).starts_with("hello\r\n"));
}

TEST_F(TerminalTest, ShellExitingByItselfEndsTheSession) {
  start_with_shell(script("bye.sh", "printf 'bye\\n'; exit 3"));
  auto id = create();
  ASSERT_TRUE(wait_exit(id));
  EXPECT_EQ(output(id), "bye\r\n");
  const std::string gone = "Session " + id + " not found";
  EXPECT_EQ(error_of(call("terminal_rename_session", {{"sessionId", id}, {"name", "n"}})), gone);
  EXPECT_EQ(error_of(input(id, "x")), gone);
  EXPECT_EQ(error_of(call("terminal_resize", {{"sessionId", id}, {"cols", 10}, {"rows", 10}})),
            gone);
  EXPECT_EQ(call("terminal_kill_session", {{"sessionId", id}}), Json(false));
  stop();
  EXPECT_EQ(exits(app_.events(), id), 1u);
}

TEST_F(TerminalTest, KillAllEndsTheCallingWindowsSessionsOrEveryOne) {
  start_with_shell("/bin/sh");
  auto a = create({}, "main");
  auto b = create({}, "main");
  auto c = create({}, "other");
  auto d = create({}, "third");
  EXPECT_EQ(call("terminal_kill_all_sessions", Json::object(), "main"), Json(2));
  EXPECT_TRUE(wait_exit(a));
  EXPECT_TRUE(wait_exit(b));
  EXPECT_EQ(call("terminal_kill_all_sessions", {{"allWindows", nullptr}}, "main"), Json(0));
  EXPECT_TRUE(call("terminal_resize", {{"sessionId", c}, {"cols", 90}, {"rows", 20}}));

  EXPECT_EQ(kill_sessions(*state_, std::string("third")), 1u);
  EXPECT_TRUE(wait_exit(d));
  EXPECT_TRUE(call("terminal_resize", {{"sessionId", c}, {"cols", 90}, {"rows", 20}}));

  create({}, "main");
  EXPECT_EQ(call("terminal_kill_all_sessions", {{"allWindows", true}}, "main"), Json(2));
  EXPECT_TRUE(wait_exit(c));
  EXPECT_EQ(call("terminal_kill_all_sessions", {{"allWindows", true}}, "main"), Json(0));
}

TEST_F(TerminalTest, KillingAWindowsSessionsDoesNotWaitForTheKillSequence) {
  // A shell stuck in the kernel (a hung network mount) cannot be made here; a kill
  // sequence held up for 2 s by a slow pkill stands in for one that cannot finish.
  start_with_shell("/bin/sh");
  auto id = create({}, "main");
  fs::create_directories(dir_ / "bin");
  const fs::path slow = dir_ / "bin" / "pkill";
  std::ofstream(slow) << "#!/bin/sh\nsleep 2\nexec /usr/bin/pkill \"$@\"\n";
  fs::permissions(slow, fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path).c_str(), 1);

  EXPECT_EQ(kill_sessions(*state_, std::string("main")), 1u);
  // Returned while the kill sequence is still in its slow step: the caller did not wait.
  EXPECT_FALSE(wait_for_kills(*state_, 100ms));
  EXPECT_TRUE(wait_for_kills(*state_, 10s));
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(wait_exit(id));
}

TEST_F(TerminalTest, ResizeIsSeenByTheShell) {
  start_with_shell("/bin/sh");
  auto id = create();
  ASSERT_TRUE(input(id, "stty size; echo ===\n"));
  EXPECT_TRUE(wait_output(id, "24 80\r\n")) << output(id);
  ASSERT_EQ(call("terminal_resize", {{"sessionId", id}, {"cols", 132}, {"rows", 43}}),
            Json(nullptr));
  ASSERT_TRUE(input(id, "stty size; echo ===\n"));
  EXPECT_TRUE(wait_output(id, "43 132\r\n")) << output(id);
  EXPECT_EQ(call("terminal_resize", {{"sessionId", id}, {"cols", 0}, {"rows", 10}}), Json(nullptr));

  auto too_wide = call("terminal_resize", {{"sessionId", id}, {"cols", 70000}, {"rows", 10}});
  ASSERT_FALSE(too_wide);
  EXPECT_TRUE(too_wide.error().starts_with("invalid args `cols` for command `terminal_resize`: "))
      << too_wide.error();
  EXPECT_EQ(error_of(call("terminal_resize", {{"sessionId", id}, {"rows", 10}})),
            "command terminal_resize missing required key cols");
}

TEST_F(TerminalTest, InputPassesThroughUnchanged) {
  start_with_shell(script("raw.sh",
                          "stty raw -echo; printf 'ready\\n'; "
                          "head -c 6 | LC_ALL=C od -An -c; sleep 30"));
  auto id = create();
  ASSERT_TRUE(wait_output(id, "ready"));
  ASSERT_EQ(input(id, "\x1b[A\x03\xc3\xa9"), Json(nullptr));
  // od saw ESC [ A, Ctrl-C (no signal in raw mode) and the two bytes of "é".
  EXPECT_TRUE(wait_output(id, "033   [   A 003 303 251")) << output(id);
}

// A shell that does not read its input blocks writes to its own session only.
TEST_F(TerminalTest, BlockedInputStallsOnlyItsOwnSession) {
  start_with_shell("/bin/sh");
  auto stuck = create();
  ASSERT_TRUE(input(stuck, "exec sleep 60\n"));
  std::this_thread::sleep_for(200ms);
  auto other = create();

  std::promise<Result<Json>> done;
  auto finished = done.get_future();
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "echo line " + std::to_string(i) + "\n";
  dispatcher_->dispatch(
      Invocation{"terminal_send_input", Json{{"sessionId", stuck}, {"data", big}}, "main"},
      [&](Result<Json> r) { done.set_value(std::move(r)); });
  ASSERT_EQ(finished.wait_for(500ms), std::future_status::timeout) << "the write did not block";

  EXPECT_EQ(input(other, "echo still-here\n"), Json(nullptr));
  EXPECT_EQ(call("terminal_resize", {{"sessionId", other}, {"cols", 100}, {"rows", 30}}),
            Json(nullptr));
  EXPECT_EQ(call("terminal_rename_session", {{"sessionId", stuck}, {"name", "stuck"}}), Json(true));
  EXPECT_EQ(call("terminal_resize", {{"sessionId", stuck}, {"cols", 100}, {"rows", 30}}),
            Json(nullptr));
  auto third = create();
  EXPECT_TRUE(wait_output(other, "still-here\r\n"));
  // All of that while the write to the stuck session is still blocked.
  EXPECT_EQ(finished.wait_for(0ms), std::future_status::timeout);

  // Ending the session releases the blocked writer.
  EXPECT_EQ(call("terminal_kill_session", {{"sessionId", stuck}}), Json(true));
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(wait_exit(stuck));
  EXPECT_EQ(call("terminal_resize", {{"sessionId", third}, {"cols", 90}, {"rows", 20}}),
            Json(nullptr));
}

TEST_F(TerminalTest, BackpressureStopsReadingUntilTheInterfaceCatchesUp) {
  constexpr size_t kLimit = 256 * 1024;
  std::string expected;
  for (int i = 0; expected.size() < 4 * 1024 * 1024; ++i) expected += std::to_string(i) + ",";
  auto file = dir_ / "numbers";
  std::ofstream(file) << expected;
  start_with_shell(script("flood.sh", "cat '" + file.string() + "'; printf END"), kLimit);

  app_.hold_delivery(true);
  auto id = create();
  auto emitted = [&] { return output(id).size(); };
  // Reading stops once the undelivered output reaches the limit ...
  size_t before = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    size_t now = emitted();
    if (now > 0 && now == before) break;
    before = now;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(emitted(), before) << "output kept flowing while nothing was delivered";
  EXPECT_GE(before, kLimit - 64 * 1024);
  EXPECT_LE(before, kLimit + 16384 + 32768);
  EXPECT_EQ(exits(app_.events(), id), 0u);

  // ... and resumes when it does: everything arrives, in order.
  app_.hold_delivery(false);
  app_.release_delivery();
  ASSERT_TRUE(wait_exit(id, 60s));
  EXPECT_TRUE(output(id) == expected + "END") << "output lost or reordered";
}

TEST_F(TerminalTest, CtrlCMarksTheOutputOnlyWhereTheTerminalSignals) {
  // With ISIG on (a running command) Ctrl+C interrupts the program and the pipeline
  // emits "terminal:interrupt" ahead of the echoed "^C". In raw mode (-isig, as a
  // full-screen program sets it) the same key is plain input: echoed, no mark.
  start_with_shell("/bin/sh");
  auto id = create();
  auto interrupts = [&] {
    size_t n = 0;
    for (const auto& e : app_.events()) n += e.event == "terminal:interrupt";
    return n;
  };
  ASSERT_TRUE(input(id, "printf 'rea%s\\n' dy; sleep 30\n").has_value());
  ASSERT_TRUE(wait_output(id, "ready"));
  ASSERT_TRUE(input(id, "\x03").has_value());
  ASSERT_TRUE(wait_output(id, "^C"));
  auto events = app_.events();
  size_t mark = events.size(), echo = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].event == "terminal:interrupt" && mark == events.size()) mark = i;
    if (events[i].event == "terminal:data" &&
        events[i].payload["data"].get<std::string>().find("^C") != std::string::npos) {
      echo = i;
    }
  }
  ASSERT_LT(mark, events.size()) << "no terminal:interrupt";
  EXPECT_LT(mark, echo) << "the mark must come before the output written after the key";
  EXPECT_EQ(events[mark].payload, (Json{{"sessionId", id}}));
  EXPECT_EQ(interrupts(), 1u);

  // Raw mode in a shell of its own (the first one is busy with the interrupt).
  auto raw = create();
  ASSERT_TRUE(input(raw, "stty -isig; printf 'raw-%s\\n' mode\n").has_value());
  ASSERT_TRUE(wait_output(raw, "raw-mode"));
  ASSERT_TRUE(input(raw, "\x03").has_value());
  ASSERT_TRUE(app_.wait_for(
      [&](const auto& all) {
        const std::string out = joined(data_events(all, raw));
        return out.find("^C", out.find("raw-mode")) != std::string::npos;  // echoed as a key
      },
      10s));
  EXPECT_EQ(interrupts(), 1u);
}

size_t count_open_fds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

size_t count_children() {
  size_t n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) ++n;
  }
  return n;
}

TEST_F(TerminalTest, CreateKillCyclesLeakNoDescriptorOrProcess) {
  start_with_shell("/bin/sh");
  // Warm up once so lazily opened library descriptors are not counted as leaks.
  auto warm = create();
  call("terminal_kill_session", {{"sessionId", warm}});
  ASSERT_TRUE(wait_exit(warm));
  const size_t fds_before = count_open_fds();

  constexpr int kCycles = 200;
  std::vector<std::string> ids;
  for (int i = 0; i < kCycles; ++i) {
    ids.push_back(create());
    if (i % 2 == 0) {
      ASSERT_TRUE(input(ids.back(), "sleep 30 &\n"));  // a child to clean up too
    }
    ASSERT_EQ(call("terminal_kill_session", {{"sessionId", ids.back()}}), Json(true));
  }
  ASSERT_TRUE(app_.wait_for(
      [&](const auto& events) {
        size_t n = 0;
        for (const auto& e : events) n += e.event == "terminal:exit";
        return n == kCycles + 1;
      },
      120s));
  for (const auto& id : ids) EXPECT_EQ(exits(app_.events(), id), 1u) << id;
  // Pipelines finish just after their exit event; give them a moment.
  for (int i = 0; i < 50 && count_open_fds() != fds_before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count_open_fds(), fds_before);
  EXPECT_EQ(count_children(), 0u);
}

}  // namespace
}  // namespace tessaryn
