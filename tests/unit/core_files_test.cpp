// Atomic file replacement, descriptors and child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/fd.h"
#include "core/fs_util.h"
#include "core/process.h"

namespace tessaryn {
namespace {
namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in tmpl in place and creates a unique folder for each test; TearDown
// removes it with everything inside.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaryn-core-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Returns only the permission bits, including setuid, setgid and sticky. A failing stat is ignored
// and reads as mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

using AtomicWrite = TempDir;

TEST_F(AtomicWrite, NewFileGetsTheRequestedModeAndNoTemporaryIsLeft) {
  const auto path = dir_ / "tokens.json";
  ASSERT_TRUE(write_file_atomic(path, "secret", 0600, false));
  EXPECT_EQ(read_file(path).value(), "secret");
  EXPECT_EQ(mode_of(path), 0600u);
  // Exactly one entry in the folder shows the temporary was renamed over the target and none was
  // left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// With the fourth argument true, an existing target keeps its own mode: 0640, although 0644 was
// passed. With false, the requested 0600 replaces 0644.
TEST_F(AtomicWrite, ReplacingKeepsTheTargetsModeOrResetsIt) {
  const auto path = dir_ / "note.md";
  std::ofstream(path) << "old";
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(write_file_atomic(path, "new", 0644, true));
  EXPECT_EQ(read_file(path).value(), "new");
  EXPECT_EQ(mode_of(path), 0640u);

  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(path, "newer", 0600, false));
  EXPECT_EQ(mode_of(path), 0600u);
}

// Writing through the link changes the target's content and leaves the link a symlink, so the link
// is resolved rather than renamed over.
TEST_F(AtomicWrite, WritesThroughASymbolicLink) {
  const auto target = dir_ / "real.md";
  const auto link = dir_ / "link.md";
  std::ofstream(target) << "old";
  fs::create_symlink("real.md", link);
  ASSERT_TRUE(write_file_atomic(link, "via link", 0644, true));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(read_file(target).value(), "via link");
}

TEST_F(AtomicWrite, FailureLeavesTheOldContent) {
  // Root ignores folder permissions, so the write would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  const auto sub = dir_ / "ro";
  fs::create_directory(sub);
  std::ofstream(sub / "a.txt") << "keep";
  ::chmod(sub.c_str(), 0555);
  // In a 0555 folder no temporary can be created, so the write fails before touching a.txt.
  // Permissions are restored before the assertions so TearDown can still remove the folder.
  auto r = write_file_atomic(sub / "a.txt", "lost?", 0644, true);
  ::chmod(sub.c_str(), 0755);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  EXPECT_EQ(read_file(sub / "a.txt").value(), "keep");
}

TEST_F(AtomicWrite, MissingFolderIsAnIoError) {
  auto r = write_file_atomic(dir_ / "nope" / "a.txt", "x");
  ASSERT_FALSE(r.has_value());
  // Errors use the form "<system message> (os error N)", here errno 2.
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// Follow resolves links, so a dangling link counts as missing. NoFollow checks the link itself, so
// the dangling link exists.
TEST_F(TempDir, PathExistsFollowsLinksOnlyWhenAsked) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_symlink(dir_ / "file", dir_ / "link");
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  const std::tuple<const char*, bool, bool> cases[] = {
      // name, with Follow, with NoFollow
      {"file", true, true},
      {"link", true, true},
      {"dangling", false, true},
      {"missing", false, false},
  };
  for (const auto& [name, follow, no_follow] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(path_exists(dir_ / name, Symlinks::Follow), follow);
    EXPECT_EQ(path_exists(dir_ / name, Symlinks::NoFollow), no_follow);
  }
}

// exit_code is set only on a normal exit; a child killed by signal 9 has no exit code and reports
// signal 9.
TEST(Process, CapturesOutputsExitCodeAndSignal) {
  auto r = run_process({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);

  auto killed = run_process({.argv = {"sh", "-c", "kill -9 $$"}});
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(killed->exit_code.has_value());
  EXPECT_EQ(killed->signal, 9);
}

TEST(Process, StdinIsNullEnvironmentAndFolderApply) {
  // cat ends at once because standard input is /dev/null, so only the echo appears. "/tmp:1" shows
  // both cwd and the env entry in NAME=value form reached the shell.
  auto r = run_process({.argv = {"sh", "-c", "cat; echo \"$PWD:$ONLY\""},
                        .cwd = fs::path("/tmp"),
                        .env = std::vector<std::string>{"ONLY=1", "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "/tmp:1\n");
}

TEST(Process, TimeoutKillsAndMissingProgramFails) {
  // A time-out still yields a result with timed_out set. A program that cannot be found is an
  // error instead, with the errno 2 text.
  auto r = run_process({.argv = {"sleep", "5"}, .timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  auto missing = run_process({.argv = {"tessaryn-no-such-program"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// Whether the process is gone or a zombie nobody has reaped yet.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The state letter follows ") " after the command name. The search starts from the last ')'
  // because the name may itself hold parentheses. In "123 (sleep) Z", paren is 10 and line[12] is
  // 'Z'. A missing stat file means the process is gone.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Descriptors opened without close-on-exec (as libraries and Asio do) never reach a
// child, whichever way it is started; the standard streams do.
TEST(Process, ChildrenGetOnlyTheirStandardStreams) {
  // Neither descriptor has close-on-exec set. The probe checks the child's own /proc fd list for
  // their numbers and prints only "checked" when neither is open.
  UniqueFd plain(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(plain && sock);
  const std::string probe = "for fd in " + std::to_string(plain.get()) + " " +
                            std::to_string(sock.get()) +
                            "; do [ -e /proc/$$/fd/$fd ] && echo leaked $fd; done; echo checked";
  auto run = run_process({.argv = {"sh", "-c", probe}});
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->out, "checked\n");

  int fds[2];
  // The pipe is close-on-exec, yet its write end must still reach the child as standard output.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  auto pid = spawn_process({.argv = {"sh", "-c", probe}, .stdout_fd = w.get()});
  ASSERT_TRUE(pid.has_value()) << pid.error();
  // The parent's write end must be closed, or read would never see end of file and the loop would
  // block.
  w.reset();
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(r.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
  int status = 0;
  ::waitpid(*pid, &status, 0);
  EXPECT_EQ(out, "checked\n");

  // set_cloexec must set FD_CLOEXEC, read back with F_GETFD.
  EXPECT_TRUE(set_cloexec(plain.get()));
  EXPECT_NE(::fcntl(plain.get(), F_GETFD) & FD_CLOEXEC, 0);
}

// The run ends with the child: a background program that keeps the output pipe open
// neither holds the caller nor is killed (still running when the run has ended: the run
// did not wait for it); its pid is reported for the clean-up.
TEST(Process, BackgroundGrandchildHoldingTheOutputDoesNotHoldTheRun) {
  // $! prints the background sleep's pid first, and stoi stops at the newline. The run returned
  // with exit 0 while that sleep still held the output. process_ended being false shows it was
  // left running, so the test kills it.
  auto r = run_process({.argv = {"sh", "-c", "sleep 30 & echo $!; echo done"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  const pid_t grandchild = std::stoi(r->out);
  EXPECT_NE(r->out.find("done\n"), std::string::npos);
  EXPECT_FALSE(process_ended(grandchild));
  ::kill(grandchild, SIGKILL);
}

// A time-out kills the child's whole process group, not only the child.
TEST(Process, TimeoutKillsTheWholeGroup) {
  // The shell waits on its background sleep, so only the 300 ms time-out ends the run. The pid
  // printed beforehand lets the test see the grandchild died too.
  auto r = run_process({.argv = {"sh", "-c", "sleep 30 & echo $!; wait"},
                        .timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  const pid_t grandchild = std::stoi(r->out);
  EXPECT_TRUE(ends_within(grandchild, std::chrono::seconds(5)));
  ::kill(grandchild, SIGKILL);  // in case the check above failed
}

TEST(Process, OutputOverTheLimitKeepsStartAndEndWithAMarker) {
  // 588895 bytes: "1\n" ... "100000\n".
  auto r = run_process({.argv = {"seq", "1", "100000"}, .output_limit = 1000});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->truncated);
  EXPECT_TRUE(r->out.starts_with("1\n2\n3\n"));
  EXPECT_TRUE(r->out.ends_with("99999\n100000\n"));
  EXPECT_NE(r->out.find("\n[... 587895 bytes of output omitted ...]\n"), std::string::npos)
      << r->out;
  EXPECT_LT(r->out.size(), 1100u);

  // Output of exactly the limit, 6 bytes, is not truncated.
  auto small = run_process({.argv = {"seq", "1", "3"}, .output_limit = 6});
  ASSERT_TRUE(small.has_value());
  EXPECT_FALSE(small->truncated);
  EXPECT_EQ(small->out, "1\n2\n3\n");
}

TEST(Process, FindsProgramsOnAGivenPath) {
  // Missing or empty entries do not stop the search, and a folder is never returned. A name with a
  // slash is taken as given, ignoring the path, but must be executable. An empty name finds
  // nothing.
  EXPECT_EQ(find_in_path("sh", "/nonexistent::/bin"), fs::path("/bin/sh"));
  EXPECT_EQ(find_in_path("tmp", "/"), std::nullopt);  // a folder is not a program
  EXPECT_EQ(find_in_path("/bin/sh", ""), fs::path("/bin/sh"));
  EXPECT_EQ(find_in_path("/etc/passwd", "/bin"), std::nullopt);  // not executable
  EXPECT_EQ(find_in_path("", "/bin"), std::nullopt);
}

}  // namespace
}  // namespace tessaryn
