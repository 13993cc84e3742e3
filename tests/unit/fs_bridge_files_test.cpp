/*
 * Exercises the file bridge commands through the fixture's dispatcher, each test against a fresh
 * temporary folder. It covers normalising pasted paths, listing folders, reading and writing files
 * as text or base64, and creating, deleting and moving items, plus the WSL information. Expected
 * error texts are built from the platform's strerror messages rather than fixed strings. Tests
 * that change process-wide state (umask, file-size limit, SIGXFSZ handling, environment) restore
 * it before their assertions, so a failure cannot leave it changed for later tests.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstring>
#include <future>

#include "core/utf8.h"
#include "fs_bridge_fixture.h"

namespace tessaryn::testing {
namespace {

// Builds the text expected for an errno: the strerror message followed by " (os error N)", the
// format os_error_text produces.
std::string os_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// WSL share paths, in either slash style and any case, lose the share and distro name, and a bare
// distro gives "/". A drive letter maps to /mnt/ plus the lowered letter, with backslashes turned
// to slashes and trailing separators dropped. Unicode white space is trimmed at both ends. A
// relative path, a digit before the colon, a lone letter and a plain trailing slash come back
// unchanged.
TEST(FsBridgePaths, NormalisesWslAndDrivePaths) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"//wsl$/Ubuntu/home/ann/notes", "/home/ann/notes"},
      {"\\\\wsl.localhost\\Ubuntu\\home\\ann", "/home/ann"},
      {"//WSL.LOCALHOST/Debian/x", "/x"},
      {"//wsl$/Ubuntu", "/"},
      {"C:\\Users\\ann", "/mnt/c/Users/ann"},
      {"D:", "/mnt/d"},
      {"d:/x\\y", "/mnt/d/x/y"},
      {"C:\\\\/", "/mnt/c"},
      {"  /tmp/notes \n", "/tmp/notes"},
      {"\u00a0/tmp\u3000", "/tmp"},
      {"   ", ""},
      {"relative\\path", "relative\\path"},
      {"1:\\x", "1:\\x"},
      {"C", "C"},
      {"/home/ann/", "/home/ann/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_vault_path(c.in), c.out) << c.in;
}

using FsFiles = FsBridgeTest;

// The link points at a directory but must report isDirectory false because it is not followed. The
// invalid byte in the file name comes back as U+FFFD.
TEST_F(FsFiles, ReadDirListsEntriesWithoutFollowingLinks) {
  write("note.md", "x");
  write(".hidden", "");
  fsys::create_directory(root / "sub");
  fsys::create_directory_symlink(root / "sub", root / "link");
  write(std::string("bad\xff") + ".md", "");

  // The padded argument with a trailing slash must list the same folder and still give paths
  // without a doubled slash.
  for (std::string arg : {root.string(), "  " + root.string() + "/ "}) {
    auto r = call("fs_read_dir", {{"dirPath", arg}});
    ASSERT_TRUE(r) << r.error();
    std::map<std::string, Json> by_name;
    // Entries are keyed by name because readdir order is not fixed.
    for (const auto& e : *r) by_name[e["name"]] = e;
    // Five entries means the hidden file, the link and the undecodable name are all listed, and
    // "." and ".." are not.
    ASSERT_EQ(by_name.size(), 5u);
    EXPECT_EQ(by_name["note.md"]["path"], path("note.md"));
    EXPECT_EQ(by_name["note.md"]["isDirectory"], false);
    EXPECT_EQ(by_name["sub"]["isDirectory"], true);
    EXPECT_EQ(by_name["link"]["isDirectory"], false);
    EXPECT_TRUE(by_name.contains(".hidden"));
    EXPECT_TRUE(by_name.contains("bad\xef\xbf\xbd.md"));
  }
}

// fs_read_dir writes its JSON text itself. It must be the text of the tree encoder it
// replaced (names and paths through utf8_lossy into a Json tree, then dump_json): escapes,
// non-ASCII, invalid UTF-8 in names and in the folder's own path, and an empty folder.
TEST_F(FsFiles, ReadDirTextIsTheTreeEncodersText) {
  // The folder's own name holds a quote, a backslash, é, a control byte and an invalid byte, so
  // every entry's path field needs escaping and lossy replacement too.
  const std::string folder = "odd \"dir\"\\ \xc3\xa9\x01\xff";
  // The names cover the JSON escapes, control bytes including DEL, valid multi-byte text, U+2028,
  // and several kinds of invalid UTF-8: a stray byte, a truncated sequence, a surrogate, an
  // overlong form, a code point above U+10FFFF and lone continuation bytes.
  const std::string names[] = {
      "plain.md",
      "quote\"d",
      "back\\slash",
      "tab\tnew\nline\rfeed\f\bbell\a",
      std::string("ctl\x01\x1f\x7f", 6),
      "\xc3\xa9t\xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x99\x82",
      "bad\xff",
      "cut\xe2\x82",
      "surrogate\xed\xa0\x80",
      "overlong\xc0\xaf",
      "too-high\xf4\x90\x80\x80",
      "lone\x80\xbf continuation",
      "\xe2\x80\xa8line separator",
      "dir \"\\\x02",
  };
  fsys::create_directory(root / folder);
  for (size_t i = 0; i < std::size(names); ++i) {
    // Every third name (indices 0, 3, 6, 9, 12) becomes a folder, so isDirectory takes both
    // values. names[0] is a folder, which the link below targets.
    if (i % 3 == 0) {
      fsys::create_directory(root / folder / names[i]);
    } else {
      write(folder + "/" + names[i], "");
    }
  }
  // A link to a folder must be encoded as a non-directory, and its name carries an ESC byte.
  fsys::create_directory_symlink(root / folder / names[0], root / folder / "link\x1b");
  fsys::create_directory(root / "empty");

  // The encoder fs_read_dir used before, over the same readdir order.
  auto tree_text = [](const std::string& dir) {
    // The reference listing uses fstatat with AT_SYMLINK_NOFOLLOW, so links count as
    // non-directories, and it passes names and paths through utf8_lossy before building the Json.
    Json entries = Json::array();
    DIR* d = ::opendir(dir.c_str());
    EXPECT_NE(d, nullptr);
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // Zero-initialised so that a failed fstatat leaves st_mode 0, which S_ISDIR reads as false.
      struct stat st {};
      ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW);
      Json entry = Json::object();
      entry["name"] = utf8_lossy(name);
      entry["path"] = utf8_lossy(dir + "/" + name);
      entry["isDirectory"] = S_ISDIR(st.st_mode);
      entries.push_back(std::move(entry));
    }
    ::closedir(d);
    return dump_json(entries);
  };
  // Calls dispatch_text directly to get the command's own JSON text instead of a parsed value. The
  // promise blocks until the callback, which may run on a worker thread, has delivered the result.
  auto listing_text = [&](const std::string& dir) {
    std::promise<Result<JsonText>> p;
    dispatcher->dispatch_text(Invocation{"fs_read_dir", Json{{"dirPath", dir}}, "main"},
                              [&](Result<JsonText> r) { p.set_value(std::move(r)); });
    return p.get_future().get();
  };

  for (const std::string& dir : {path(folder), path("empty")}) {
    auto text = listing_text(dir);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->text, tree_text(dir));
  }
  // An empty folder gives exactly "[]", with no white space.
  EXPECT_EQ(listing_text(path("empty"))->text, "[]");
  // The value path (parsed from the text) agrees with it.
  auto value = call("fs_read_dir", {{"dirPath", path(folder)}});
  ASSERT_TRUE(value) << value.error();
  // One entry per name plus the link.
  EXPECT_EQ(value->size(), std::size(names) + 1);
  // Parsing the command's text and dumping it again must still equal the reference text,
  // replacement characters included.
  EXPECT_EQ(dump_json(*value), tree_text(path(folder)));
}

TEST_F(FsFiles, ReadDirErrors) {
  // The error echoes the argument exactly as given, surrounding spaces and backslash included, not
  // the trimmed path.
  const std::string missing = "  " + path("nope") + "\\x ";
  EXPECT_EQ(call("fs_read_dir", {{"dirPath", missing}}).error(),
            "Directory does not exist: " + missing);
  write("file.txt", "x");
  // An existing non-directory surfaces the OS error, while a dangling link is reported as a
  // missing directory.
  EXPECT_EQ(call("fs_read_dir", {{"dirPath", path("file.txt")}}).error(), os_text(ENOTDIR));
  fsys::create_symlink(root / "gone", root / "dangling");
  EXPECT_EQ(call("fs_read_dir", {{"dirPath", path("dangling")}}).error(),
            "Directory does not exist: " + path("dangling"));
  // Argument keys are exact: dir_path does not stand in for dirPath.
  EXPECT_EQ(call("fs_read_dir", {{"dir_path", root.string()}}).error(),
            "command fs_read_dir missing required key dirPath");
}

TEST_F(FsFiles, ReadFileAsTextOrBase64) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
  write("image.png", png);
  write("note.md", "héllo\n");

  // With no encoding, or with "utf8", the content must be valid UTF-8; the PNG signature fails on
  // its first byte.
  EXPECT_EQ(*call("fs_read_file", {{"filePath", path("note.md")}}), "héllo\n");
  EXPECT_EQ(call("fs_read_file", {{"filePath", path("image.png")}}).error(),
            "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(call("fs_read_file", {{"filePath", path("image.png")}, {"encoding", "utf8"}}).error(),
            "invalid utf-8 sequence of 1 bytes from index 0");
  // The encoding name is matched without regard to case. Ten bytes are three full groups plus one
  // byte, so the text ends in "==".
  EXPECT_EQ(*call("fs_read_file", {{"filePath", path("image.png")}, {"encoding", "BASE64"}}),
            "iVBORw0KGgoAAA==");
  // A null encoding behaves like no encoding.
  EXPECT_EQ(*call("fs_read_file", {{"filePath", path("note.md")}, {"encoding", nullptr}}),
            "héllo\n");
  // The path is echoed untrimmed, so two spaces follow the colon.
  EXPECT_EQ(call("fs_read_file", {{"filePath", " missing.md"}}).error(),
            "File does not exist:  missing.md");
  EXPECT_EQ(call("fs_read_file", {{"filePath", root.string()}}).error(), os_text(EISDIR));
}

// Only regular files are read: a FIFO without a writer would block a worker for ever and
// a device such as /dev/zero never ends. Both fail at once with the command's text.
TEST_F(FsFiles, ReadFileRefusesFifosAndDevices) {
  // No process ever opens the FIFO for writing, so a plain open for reading would block.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  std::error_code ec;
  fsys::create_symlink("/dev/zero", path("zero-link"), ec);
  ASSERT_FALSE(ec);
  // The link to the device is refused like the device itself, and each error names the path as
  // passed in.
  for (const std::string& target : {path("pipe"), std::string("/dev/zero"), path("zero-link")}) {
    SCOPED_TRACE(target);
    // Running the call on another thread lets a hang show up as a timeout after 20 seconds instead
    // of stalling the test.
    auto read = std::async(std::launch::async, [&] {
      return call("fs_read_file", {{"filePath", target}, {"encoding", "base64"}});
    });
    ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(read.get().error(), "Not a regular file: " + target);
  }
}

TEST_F(FsFiles, WriteCreatesParentsAndDecodesBase64) {
  // Text content is written byte for byte, spaces included, and the command answers true.
  ASSERT_EQ(*call("fs_write_file", {{"filePath", path("a/b/c.txt")}, {"content", " text "}}), true);
  EXPECT_EQ(read("a/b/c.txt"), " text ");

  // White space and line breaks around base64 content are accepted, and the encoding name's case
  // is ignored.
  ASSERT_EQ(*call("fs_write_file", {{"filePath", path("img.bin")},
                                    {"content", "\n  iVBORw0KGgoAAA==\r\n "},
                                    {"encoding", "Base64"}}),
            true);
  EXPECT_EQ(read("img.bin"), std::string("\x89PNG\r\n\x1a\n\0\0", 10));

  // A bad symbol leaves an existing file as it was; missing parents are made first.
  write("keep.txt", "old");
  // The '!' (33) sits at offset 2, so decoding fails before the existing file is touched.
  EXPECT_EQ(call("fs_write_file",
                 {{"filePath", path("keep.txt")}, {"content", "ab!d"}, {"encoding", "base64"}})
                .error(),
            "Invalid symbol 33, offset 2.");
  EXPECT_EQ(read("keep.txt"), "old");
  // Three symbols lack the final '=', which is a padding error, yet the missing parent folders
  // already exist.
  EXPECT_EQ(call("fs_write_file",
                 {{"filePath", path("new/dir/x.bin")}, {"content", "abc"}, {"encoding", "base64"}})
                .error(),
            "Invalid padding");
  EXPECT_TRUE(fsys::is_directory(root / "new/dir"));
  EXPECT_FALSE(fsys::exists(root / "new/dir/x.bin"));

  EXPECT_EQ(call("fs_write_file", {{"filePath", path("x")}}).error(),
            "command fs_write_file missing required key content");
  // A non-string content is refused; only the failure is checked, not its text.
  EXPECT_FALSE(call("fs_write_file", {{"filePath", path("x")}, {"content", 5}}).has_value());
}

TEST_F(FsFiles, WriteReplacesKeepingModeAndFollowingLinks) {
  write("note.md", "old");
  fsys::permissions(root / "note.md", fsys::perms(0640));
  // Rewriting an existing file keeps its permission bits (0640 here).
  ASSERT_TRUE(call("fs_write_file", {{"filePath", path("note.md")}, {"content", "new"}}));
  EXPECT_EQ(read("note.md"), "new");
  EXPECT_EQ(fsys::status(root / "note.md").permissions(), fsys::perms(0640));

  // New files get the usual 0666 less the umask.
  const mode_t mask = ::umask(0022);
  // With umask 0022, the new file's 0666 becomes 0644. The old mask is restored before the check.
  ASSERT_TRUE(call("fs_write_file", {{"filePath", path("fresh.md")}, {"content", ""}}));
  ::umask(mask);
  EXPECT_EQ(fsys::status(root / "fresh.md").permissions(), fsys::perms(0644));

  // Through a link: the file it names changes and the link stays a link.
  fsys::create_directory(root / "real");
  write("real/target.md", "old");
  // The link target is relative, so it resolves from the link's folder to root/real/target.md.
  fsys::create_symlink("real/target.md", root / "alias.md");
  ASSERT_TRUE(call("fs_write_file", {{"filePath", path("alias.md")}, {"content", "via link"}}));
  EXPECT_TRUE(fsys::is_symlink(root / "alias.md"));
  EXPECT_EQ(read("real/target.md"), "via link");

  // A hard-linked file is rewritten where it stands, so every name sees the new text.
  fsys::create_hard_link(root / "note.md", root / "twin.md");
  ASSERT_TRUE(call("fs_write_file", {{"filePath", path("twin.md")}, {"content", "both"}}));
  EXPECT_EQ(read("note.md"), "both");

  // No temporary files are left behind.
  for (const auto& e : fsys::directory_iterator(root)) {
    // Any name containing ".tmp-" left in the folder would be a leftover from a write.
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(FsFiles, FailedWriteKeepsOldContent) {
  write("note.md", "precious words");
  // The file-size limit makes the write itself fail, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // A 1024-byte limit against 4096 bytes of content makes the write fail partway.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r =
      call("fs_write_file", {{"filePath", path("note.md")}, {"content", std::string(4096, 'x')}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, SIG_DFL);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), os_text(EFBIG));
  EXPECT_EQ(read("note.md"), "precious words");
  // Only note.md remains in the folder, so no partial file is left behind.
  EXPECT_EQ(std::distance(fsys::directory_iterator(root), fsys::directory_iterator()), 1);
}

TEST_F(FsFiles, WriteToReadOnlyFileFails) {
  // Root bypasses permission bits, so the refusal cannot be observed as root.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write read-only files";
  write("locked.md", "old");
  fsys::permissions(root / "locked.md", fsys::perms(0444));
  EXPECT_EQ(call("fs_write_file", {{"filePath", path("locked.md")}, {"content", "new"}}).error(),
            os_text(EACCES));
  EXPECT_EQ(read("locked.md"), "old");
}

TEST_F(FsFiles, WriteToBusyProgramFailsLikeAPlainOpen) {
  // Even root may not open a running program for writing; replacing it by a rename
  // would succeed, so the write checks first.
  fsys::copy_file("/bin/sleep", root / "busy");
  fsys::permissions(root / "busy", fsys::perms(0755));
  const std::string program = path("busy");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child runs the copied program for 5 seconds; if exec fails it exits with 127 rather than
  // continuing the test.
  if (pid == 0) {
    ::execl(program.c_str(), "busy", "5", nullptr);
    ::_exit(127);
  }
  ::usleep(200 * 1000);
  // The child is killed and reaped right after the call, before any assertion can return early.
  auto r = call("fs_write_file", {{"filePath", path("busy")}, {"content", "x"}});
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), os_text(ETXTBSY));
  // The copy is still much larger than one byte, so the running program was not replaced.
  EXPECT_GT(fsys::file_size(root / "busy"), 1000u);
}

TEST_F(FsFiles, CreateDir) {
  EXPECT_EQ(*call("fs_create_dir", {{"dirPath", path("x/y/z")}}), true);
  EXPECT_TRUE(fsys::is_directory(root / "x/y/z"));
  // Creating a folder that already exists succeeds again.
  EXPECT_EQ(*call("fs_create_dir", {{"dirPath", path("x/y/z")}}), true);
  write("file", "");
  // An existing file at the path gives EEXIST, and a file in the parent chain gives ENOTDIR.
  EXPECT_EQ(call("fs_create_dir", {{"dirPath", path("file")}}).error(), os_text(EEXIST));
  EXPECT_EQ(call("fs_create_dir", {{"dirPath", path("file/sub")}}).error(), os_text(ENOTDIR));
}

TEST_F(FsFiles, DeleteItem) {
  // A missing target answers false instead of failing.
  EXPECT_EQ(*call("fs_delete_item", {{"targetPath", path("missing")}}), false);

  fsys::create_symlink(root / "nowhere", root / "dangling");
  // A dangling link is treated as missing and is left in place, so existence is judged by
  // following the link.
  EXPECT_EQ(*call("fs_delete_item", {{"targetPath", path("dangling")}}), false);
  EXPECT_TRUE(fsys::is_symlink(root / "dangling"));

  write("tree/a/b/c.md", "x");
  write("tree/.hidden", "x");
  // A folder is removed with its whole tree, hidden files included.
  EXPECT_EQ(*call("fs_delete_item", {{"targetPath", path("tree")}}), true);
  EXPECT_FALSE(fsys::exists(root / "tree"));

  write("keep/inside.md", "x");
  fsys::create_directory_symlink(root / "keep", root / "dirlink");
  // A link to a folder is removed itself; symlink_status confirms the link is gone, and the folder
  // it named keeps its contents.
  EXPECT_EQ(*call("fs_delete_item", {{"targetPath", path("dirlink")}}), true);
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root / "dirlink")));
  EXPECT_EQ(read("keep/inside.md"), "x");

  write("file.md", "x");
  EXPECT_EQ(*call("fs_delete_item", {{"targetPath", path("file.md")}}), true);
  EXPECT_FALSE(fsys::exists(root / "file.md"));
}

TEST_F(FsFiles, MoveItem) {
  write("a.md", "A");
  write("b.md", "B");
  // Moving onto an existing file replaces it.
  EXPECT_EQ(*call("fs_move_item", {{"srcPath", path("a.md")}, {"destPath", path("b.md")}}), true);
  EXPECT_EQ(read("b.md"), "A");
  EXPECT_FALSE(fsys::exists(root / "a.md"));

  // A missing source answers false and creates none of the destination's parents.
  EXPECT_EQ(*call("fs_move_item", {{"srcPath", path("gone.md")}, {"destPath", path("p/q/r.md")}}),
            false);
  EXPECT_FALSE(fsys::exists(root / "p"));

  // An existing source gets its missing destination parents created.
  EXPECT_EQ(*call("fs_move_item", {{"srcPath", path("b.md")}, {"destPath", path("p/q/r.md")}}),
            true);
  EXPECT_EQ(read("p/q/r.md"), "A");

  fsys::create_directory(root / "full");
  write("full/x", "");
  write("d.md", "");
  // Moving a file onto a non-empty folder fails with EISDIR.
  EXPECT_EQ(call("fs_move_item", {{"srcPath", path("d.md")}, {"destPath", path("full")}}).error(),
            os_text(EISDIR));
}

TEST_F(FsFiles, WslInfo) {
  const auto saved_home =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  ::unsetenv("HOME");
  ::unsetenv("WSL_DISTRO_NAME");
  // With HOME and WSL_DISTRO_NAME both unset, the distro is "Linux" and every path falls back to
  // "/".
  auto r = call("fs_get_wsl_info");
  ::setenv("HOME", "/home/ann", 1);
  ::setenv("WSL_DISTRO_NAME", "Ubuntu", 1);
  // When set, the distro name comes from WSL_DISTRO_NAME and both home fields from HOME.
  auto r2 = call("fs_get_wsl_info");
  ::unsetenv("WSL_DISTRO_NAME");
  // The environment is restored before any assertion, so a failure cannot leak it into later
  // tests.
  if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);

  EXPECT_EQ(*r, (Json{{"available", true},
                      {"distro", "Linux"},
                      {"rootPath", "/"},
                      {"homePath", "/"},
                      {"linuxHomePath", "/"}}));
  EXPECT_EQ(*r2, (Json{{"available", true},
                       {"distro", "Ubuntu"},
                       {"rootPath", "/"},
                       {"homePath", "/home/ann"},
                       {"linuxHomePath", "/home/ann"}}));
}

}  // namespace
}  // namespace tessaryn::testing
