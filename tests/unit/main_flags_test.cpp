// The real binary's one-shot paths: --install/--integrate and --appimage-extract, and the
// arguments that must not trigger them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/fs_util.h"
#include "lib/app.h"
#include "lib/application_icon.h"

namespace tessaryn {
namespace {
namespace fs = std::filesystem;

// status stays -1 when spawning fails, since no child is then waited for.
struct BinaryRun {
  int status = -1;  // exit status, or 128+signal
  std::string out, err;
};

// Starts the binary with exactly argv (argv[0] included), the given environment and
// folder, and collects its outputs. A process still running after `limit` is killed.
BinaryRun run_binary(std::vector<std::string> argv, std::vector<std::string> env,
                     const fs::path& cwd, bool close_stdout = false,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // Both pipes are close-on-exec. Only the dup2 copies on fds 1 and 2 lose that flag, so the child
  // keeps just those descriptors after exec.
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is /dev/null so the binary can never block reading from the test's terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (close_stdout) {
    // With close_stdout the child starts with no fd 1 at all, which tests that a failed write of
    // the success message does not fail the install.
    posix_spawn_file_actions_addclose(&fa, 1);
  } else {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The child runs in cwd, which is where --appimage-extract writes its tree.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid;
  // The executable path comes from the TESSARYN_BINARY_PATH define while argv[0] is passed
  // separately, which lets a test put a flag in argument 0.
  int rc = posix_spawn(&pid, TESSARYN_BINARY_PATH, &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write ends so that a read returns 0 once every process holding the
  // child's copies has closed them.
  close(out[1]);
  close(err[1]);
  BinaryRun run;
  // On a spawn failure the run comes back with status -1 and empty output.
  if (rc != 0) return run;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  // Reads both pipes together so a child that fills one pipe's buffer cannot stall while the test
  // waits on the other.
  while (open_count > 0) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the deadline passes or poll times out, the child is killed and whatever was read so far
    // is kept.
    if (left.count() <= 0 || poll(p, 2, static_cast<int>(left.count())) == 0) {
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hangup also sets revents; the following read then returns 0, and the pipe counts as
      // closed.
      if (p[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, n);
      } else {
        // poll ignores a negative fd, so a closed pipe stops being watched without rebuilding the
        // array.
        fds[i] = -1;
        --open_count;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status;
  waitpid(pid, &status, 0);
  // A child killed by a signal maps to 128 plus that signal; SIGKILL, which is 9, gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Each test gets a fresh temporary root with a home folder inside; the binary runs in root_ so
// extraction output lands there.
class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaryn-binary-XXXXXX";
    root_ = mkdtemp(tmpl);
    home_ = root_ / "home";
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // No display: a normal start cannot open a window and ends by itself.
  std::vector<std::string> env(bool with_home = true) const {
    // Only PATH, LANG and optionally HOME are passed, so the child never sees DISPLAY.
    std::vector<std::string> e = {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
    if (with_home) e.push_back("HOME=" + home_.string());
    return e;
  }

  fs::path root_, home_;
};

TEST_F(Binary, ExtractWritesTheImageTree) {
  // Extracted executables must be byte-identical to the binary under test.
  const std::string self = read_file(TESSARYN_BINARY_PATH).value();
  for (int round = 0; round < 2; ++round) {  // a second run overwrites and still succeeds
    BinaryRun r = run_binary({"tessaryn-desktop", "--appimage-extract"}, env(), root_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  const fs::path tree = root_ / "squashfs-root";
  for (const char* copy : {"usr/bin/Tessaryn", "AppRun"}) {
    EXPECT_TRUE(read_file(tree / copy).value_or("") == self) << copy;
    EXPECT_EQ(mode_of(tree / copy), 0755u) << copy;
  }
  // The embedded PNG is written under four names, including the hidden .DirIcon.
  for (const char* icon : {"tessaryn.png", "Tessaryn.png", ".DirIcon",
                           "usr/share/icons/hicolor/512x512/apps/tessaryn.png"}) {
    EXPECT_TRUE(read_file(tree / icon).value_or("") == application_icon_png()) << icon;
  }
  for (const char* entry :
       {"Tessaryn.desktop", "tessaryn.desktop", "usr/share/applications/tessaryn.desktop"}) {
    const std::string text = read_file(tree / entry).value_or("");
    // Extracted entries launch the program by the bare name Tessaryn and must start with the
    // [Desktop Entry] header.
    EXPECT_NE(text.find("\nExec=Tessaryn %U\n"), std::string::npos) << entry;
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << entry;
  }
}

TEST_F(Binary, ExtractWhereTheTreeCannotBeCreatedIsSilentSuccess) {
  // A plain file named squashfs-root blocks the tree; the binary still exits 0 and prints nothing.
  std::ofstream(root_ / "squashfs-root") << "in the way";
  BinaryRun r = run_binary({"tessaryn-desktop", "--appimage-extract"}, env(), root_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
}

// In either order, with --integrate standing in for --install, only the install runs and no
// extraction tree appears.
TEST_F(Binary, InstallWinsOverExtractAndReportsThePath) {
  const std::vector<std::vector<std::string>> orders = {
      {"tessaryn-desktop", "--appimage-extract", "--integrate"},
      {"tessaryn-desktop", "--install", "--appimage-extract"},
  };
  for (const auto& argv : orders) {
    BinaryRun r = run_binary(argv, env(), root_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "✅ Tessaryn Desktop installed to " + home_.string() +
                         "/.local/share/tessaryn/tessaryn-desktop\n");
    EXPECT_FALSE(fs::exists(root_ / "squashfs-root"));
  }
  EXPECT_TRUE(read_file(home_ / ".local/share/tessaryn/tessaryn-desktop").value_or("") ==
              read_file(TESSARYN_BINARY_PATH).value());
}

TEST_F(Binary, InstallWithoutHomeFails) {
  // Without HOME the install fails with exit status 1 and a message on standard error only.
  BinaryRun r = run_binary({"tessaryn-desktop", "--install"}, env(/*with_home=*/false), root_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "❌ Failed to install Tessaryn Desktop: environment variable not found\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Binary, InstallWithStandardOutputClosedStillSucceeds) {
  // With standard output closed the success message cannot be printed; the exit status and the
  // installed launcher show the install still ran.
  BinaryRun r = run_binary({"tessaryn-desktop", "--install"}, env(), root_, /*close_stdout=*/true);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(home_ / ".local/bin/tessaryn-app"));
}

// None of these count as install or extract flags, so a normal start follows. Without a display it
// ends by itself or is killed after 10 seconds, and no install or extraction may result.
TEST_F(Binary, LookalikeFlagsStartTheApplicationInstead) {
  const std::vector<std::vector<std::string>> argvs = {
      {"--install"},  // argument 0 takes no part in the scan
      {"tessaryn-desktop", "--INSTALL"},
      {"tessaryn-desktop", "--install=yes"},
      {"tessaryn-desktop", "-install"},
      {"tessaryn-desktop", "--appimage-extract=now"},
      {"tessaryn-desktop", "tessaryn://open/records/42"},
  };
  for (const auto& argv : argvs) {
    BinaryRun r = run_binary(argv, env(), root_, false, std::chrono::seconds(10));
    EXPECT_EQ(r.out.find("installed"), std::string::npos) << argv.back();
    EXPECT_FALSE(fs::exists(home_ / ".local/share/tessaryn")) << argv.back();
    EXPECT_FALSE(fs::exists(root_ / "squashfs-root")) << argv.back();
  }
}

}  // namespace
}  // namespace tessaryn

namespace tessaryn {
namespace {

// DISPLAY and the session bus address are forwarded from the test's own environment so the window
// can open; the run is cut off after six seconds.
TEST_F(Binary, StartsWithoutTheEngineComplainingAboutOptions) {
  // The engine processes print "invalid option: ..." for options they do not know.
  const char* display = std::getenv("DISPLAY");
  if (!display) GTEST_SKIP() << "needs a display (scripts/test-env)";
  std::vector<std::string> e = env();
  e.push_back(std::string("DISPLAY=") + display);
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    e.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  }
  e.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
  BinaryRun r = run_binary({"tessaryn-desktop"}, e, root_, false, std::chrono::seconds(6));
  // Only the absence of "invalid option" on standard error is checked; the exit status is not.
  EXPECT_EQ(r.err.find("invalid option"), std::string::npos) << r.err;
}

// What main hands down: whole arguments compared exactly, argument 0 left out, every
// other argument kept in order for a restart.
TEST(LaunchFlagsParse, Table) {
  // One row per argv, with the four flags parse_launch_flags must report for it.
  struct Case {
    std::vector<const char*> argv;
    bool install, extract, automation, mcp;
  };
  // Parsing only records flags: "--integrate" sets install just as "--install" does, and extract
  // plus install sets both. Only exact, case-sensitive matches after argument 0 count.
  const Case cases[] = {
      {{"tessaryn"}, false, false, false, false},
      {{"--install"}, false, false, false, false},  // argument 0 takes no part
      {{"tessaryn", "--integrate"}, true, false, false, false},
      {{"tessaryn", "--appimage-extract", "--install"}, true, true, false, false},
      {{"tessaryn", "--install=1", "--INSTALL", "-install", "--automation"},
       false,
       false,
       true,
       false},
      {{"tessaryn", "tessaryn://open/x", "--automationx"}, false, false, false, false},
      {{"tessaryn", "--mcp"}, false, false, false, true},
      {{"--mcp", "--MCP", "--mcp=1", "-mcp"}, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto flags = parse_launch_flags(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(flags.install, c.install) << c.argv.size();
    EXPECT_EQ(flags.appimage_extract, c.extract) << c.argv.size();
    EXPECT_EQ(flags.automation, c.automation) << c.argv.size();
    EXPECT_EQ(flags.mcp, c.mcp) << c.argv.size();
    // args keeps every argument after argument 0 in order, lookalike flags and URLs included, so
    // they can be passed on unchanged.
    EXPECT_EQ(flags.args, std::vector<std::string>(c.argv.begin() + 1, c.argv.end()));
  }
}

}  // namespace
}  // namespace tessaryn
