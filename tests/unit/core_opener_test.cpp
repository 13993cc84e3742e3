// The core opener: the one set of checks on what reaches the desktop's launcher, and the
// launcher's verdicts, with a stand-in launcher that records what it was given.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/fs_util.h"
#include "core/opener.h"

namespace tessaryn {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tessaryn-opener-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in launcher that records its arguments and standard input, then runs `tail`.
  std::string launcher(const std::string& tail) {
    fs::path script = dir_ / "launcher";
    std::ofstream(script)
        << "#!/bin/sh\nprintf '%s|%s|%s' \"$#\" \"$1\" \"$(readlink /proc/$$/fd/0)\" > '"
        << (dir_ / "seen").string() << "'\n"
        << tail << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  fs::path dir_;
};

TEST_F(OpenerTest, ReportsTheLaunchersVerdict) {
  const std::string url = "http://localhost:5173/a b?x=$(id)&y='1'";
  OpenerOptions opts;

  opts.launcher = launcher("exit 0");
  ASSERT_TRUE(open_with_default_app(url, opts).has_value());
  EXPECT_EQ(read_file(dir_ / "seen").value(), "1|" + url + "|/dev/null");

  opts.launcher = launcher("exit 3");
  auto failed = open_with_default_app(url, opts);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("exit status 3"), std::string::npos) << failed.error();

  opts.launcher = (dir_ / "missing-launcher").string();
  for (auto* open : {&open_with_default_app, &launch_default_app}) {
    failed = open(url, opts);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("No such file or directory (os error 2)"), std::string::npos);
  }

  // A launcher that stays with the application it started counts as success once the
  // grace has passed. It stays until the test lets it go (a FIFO it reads), so an opener
  // that waited for it to end would never return.
  const fs::path hold = dir_ / "hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  opts.launcher = launcher("read line < '" + hold.string() + "'");
  opts.launcher_grace = 100ms;
  EXPECT_TRUE(open_with_default_app(url, opts).has_value());
  std::ofstream(hold) << "go\n";
}

TEST_F(OpenerTest, LaunchDoesNotWaitForTheLauncher) {
  const fs::path hold = dir_ / "hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  OpenerOptions opts;
  opts.launcher = launcher("read line < '" + hold.string() + "'");
  ASSERT_TRUE(launch_default_app("mailto:someone@example.test", opts).has_value());
  std::ofstream(hold) << "go\n";  // opens once the launcher reads: it was started
  EXPECT_EQ(read_file(dir_ / "seen").value(), "1|mailto:someone@example.test|/dev/null");
}

// Only what cannot run code reaches the launcher: web, mail and phone addresses, and
// existing folders and plain files. Everything refused never starts the launcher.
TEST_F(OpenerTest, RefusesWhatWouldRunCode) {
  auto write = [&](const std::string& name, const std::string& text, fs::perms perms) {
    std::ofstream(dir_ / name) << text;
    fs::permissions(dir_ / name, perms);
    return (dir_ / name).string();
  };
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  const std::string note = write("note.txt", "hello\n", rw);
  const std::string script = write("run.sh", "#!/bin/sh\n", fs::perms::owner_all);
  const std::string entry = write("app.desktop", "[Desktop Entry]\nExec=id\n", rw);
  const std::string upper = write("APP.DESKTOP", "x\n", rw);
  const std::string disguised = write("readme", "# hi\n\n[Desktop Entry]\nExec=id\n", rw);
  const std::string group_exec = write("tool", "x\n", rw | fs::perms::group_exec);
  fs::create_symlink(entry, dir_ / "innocent.txt");
  fs::create_symlink(script, dir_ / "innocent2.txt");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  const std::pair<std::string, bool> cases[] = {
      {"http://localhost:3000/x?y=1", true},
      {"HTTPS://example.test/", true},
      {"mailto:someone@example.test", true},
      {"MAILTO:x@example.test", true},
      {"tel:+15550100", true},
      {note, true},
      {dir_.string(), true},
      {dir_.string() + "/", true},
      {"http:foo", false},  // no host: not a web address
      {"https://", false},
      {"file://" + note, false},
      {"FILE:" + note, false},
      {"javascript:alert(1)", false},
      {"ftp://example.test/", false},
      {"smb://host/share", false},
      {"tessaryn://localhost/", false},
      {"", false},
      {"note.txt", false},  // relative: resolved against nothing meaningful
      {"--help", false},    // never an option of the launcher
      {"~/note.txt", false},
      {(dir_ / "missing").string(), false},
      {script, false},
      {group_exec, false},
      {entry, false},
      {upper, false},
      {disguised, false},
      {(dir_ / "innocent.txt").string(), false},
      {(dir_ / "innocent2.txt").string(), false},
      {(dir_ / "fifo").string(), false},
      {"/dev/null", false},
  };
  OpenerOptions opts;
  opts.launcher = launcher("exit 0");
  for (const auto& [target, allowed] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(check_openable(target).has_value(), allowed);
    fs::remove(dir_ / "seen");
    auto r = open_with_default_app(target, opts);
    EXPECT_EQ(r.has_value(), allowed) << (r ? "" : r.error());
    EXPECT_EQ(fs::exists(dir_ / "seen"), allowed);
    if (!allowed) {
      EXPECT_TRUE(r.error().starts_with("Refusing to open " + target + ": ")) << r.error();
    }
  }
  // Another scheme is refused with the rule the page's opener reports.
  EXPECT_NE(check_openable("ftp://x/").error().find("Only http, https, mailto and tel"),
            std::string::npos);
}

TEST(OpenerScheme, ReadsTheLeadingSchemeOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"HTTPS://x", "https"},     {"blob:tessaryn://localhost/1", "blob"},
      {"a+b.c-d:x", "a+b.c-d"},   {"1http://x", std::nullopt},
      {":x", std::nullopt},       {"/abs/path:with-colon", std::nullopt},
      {"no-colon", std::nullopt},
  };
  for (const auto& [text, scheme] : cases) EXPECT_EQ(uri_scheme(text), scheme) << text;
}

}  // namespace
}  // namespace tessaryn
