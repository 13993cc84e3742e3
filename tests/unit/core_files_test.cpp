// Atomic file replacement and child processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/fs_util.h"
#include "core/process.h"

namespace tessaryn {
namespace {
namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaryn-core-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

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
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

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
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  const auto sub = dir_ / "ro";
  fs::create_directory(sub);
  std::ofstream(sub / "a.txt") << "keep";
  ::chmod(sub.c_str(), 0555);
  auto r = write_file_atomic(sub / "a.txt", "lost?", 0644, true);
  ::chmod(sub.c_str(), 0755);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  EXPECT_EQ(read_file(sub / "a.txt").value(), "keep");
}

TEST_F(AtomicWrite, MissingFolderIsAnIoError) {
  auto r = write_file_atomic(dir_ / "nope" / "a.txt", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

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
  auto r = run_process({.argv = {"sh", "-c", "cat; echo \"$PWD:$ONLY\""},
                        .cwd = fs::path("/tmp"),
                        .env = std::vector<std::string>{"ONLY=1", "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "/tmp:1\n");
}

TEST(Process, TimeoutKillsAndMissingProgramFails) {
  auto r = run_process({.argv = {"sleep", "5"}, .timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  auto missing = run_process({.argv = {"tessaryn-no-such-program"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tessaryn
