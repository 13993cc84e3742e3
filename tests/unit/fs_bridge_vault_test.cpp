// The file commands with `vaultPath`: confined to the vault on real paths, and refused
// for folders that may never be a vault.
#include <cstdlib>
#include <optional>
#include <set>

#include "fs_bridge_fixture.h"

namespace tessaryn::testing {
namespace {

constexpr const char* kOutside = "Path is outside the active vault";

class FsVault : public FsBridgeTest {
 public:
  void SetUp() override {
    FsBridgeTest::SetUp();
    vault = (root / "vault").string();
    write("outside/secret.txt", "secret");
    write("vault/sub/a.md", "inside");
    fsys::create_directory_symlink("../outside", root / "vault/mid");
    fsys::create_directory_symlink(root / "outside", root / "vault/abs");
    fsys::create_symlink("../outside/secret.txt", root / "vault/last.txt");
    fsys::create_symlink(root / "outside/secret.txt", root / "vault/last_abs.txt");
    fsys::create_symlink("../outside/new.txt", root / "vault/dangling.txt");
    fsys::create_directory_symlink("sub", root / "vault/inner");
    fsys::create_symlink("sub/a.md", root / "vault/to_a.md");
  }

  Result<Json> in_vault(std::string_view command, Json args) {
    args["vaultPath"] = vault;
    return call(command, std::move(args));
  }

  std::string vault;
};

// Every way out of the vault, for every file command: refused with the same text, and
// nothing outside read, written, created, deleted or moved.
TEST_F(FsVault, NoPathLeadsOutside) {
  const std::string v = vault;
  const std::string escapes[] = {
      "mid/secret.txt",                        // a link in the middle
      v + "/abs/secret.txt",                   // an absolute link in the middle
      "last.txt",                              // a link as the last component
      "last_abs.txt",                          // an absolute link as the last component
      "../outside/secret.txt",                 // ".." from the root
      "sub/../../outside/secret.txt",          // ".." below it
      v + "/../outside/secret.txt",            // ".." in an absolute path
      (root / "outside/secret.txt").string(),  // an absolute path elsewhere
      "/etc/passwd",
  };
  for (const auto& p : escapes) {
    SCOPED_TRACE(p);
    auto got = in_vault("fs_read_file", {{"filePath", p}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kOutside);
    auto wrote = in_vault("fs_write_file", {{"filePath", p}, {"content", "pwned"}});
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), kOutside);
    auto del = in_vault("fs_delete_item", {{"targetPath", p}});
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error(), kOutside);
    // A rename onto a last-component link replaces the link itself (inside the vault);
    // every other destination here lies outside.
    if (!p.starts_with("last")) {
      auto moved_out = in_vault("fs_move_item", {{"srcPath", "sub/a.md"}, {"destPath", p}});
      ASSERT_FALSE(moved_out);
      EXPECT_EQ(moved_out.error(), kOutside);
    }
    EXPECT_EQ(read("outside/secret.txt"), "secret");
    EXPECT_EQ(read("vault/sub/a.md"), "inside");
  }

  // Folders: listing and creating through a link or ".." is refused too.
  for (const std::string& dir :
       std::vector<std::string>{"mid", v + "/abs", "..", v + "/..", "mid/made", "../made"}) {
    SCOPED_TRACE(dir);
    auto listed = in_vault("fs_read_dir", {{"dirPath", dir}});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), kOutside);
    auto made = in_vault("fs_create_dir", {{"dirPath", dir + "/x"}});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), kOutside);
  }
  EXPECT_FALSE(fsys::exists(root / "outside/made"));
  EXPECT_FALSE(fsys::exists(root / "made"));
  EXPECT_FALSE(fsys::exists(root / "outside/x"));

  // A dangling link that would create a file outside.
  auto dangling = in_vault("fs_write_file", {{"filePath", "dangling.txt"}, {"content", "x"}});
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error(), kOutside);
  EXPECT_FALSE(fsys::exists(root / "outside/new.txt"));
  // A file under a link in the middle, with missing folders on the way.
  auto deep = in_vault("fs_write_file", {{"filePath", "mid/a/b.txt"}, {"content", "x"}});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), kOutside);
  EXPECT_FALSE(fsys::exists(root / "outside/a"));
  // Moving a file from outside in.
  auto moved_in =
      in_vault("fs_move_item", {{"srcPath", "mid/secret.txt"}, {"destPath", "got.txt"}});
  ASSERT_FALSE(moved_in);
  EXPECT_EQ(moved_in.error(), kOutside);
  EXPECT_TRUE(fsys::exists(root / "outside/secret.txt"));
  ASSERT_TRUE(in_vault("fs_move_item", {{"srcPath", "sub/a.md"}, {"destPath", "last.txt"}}));
  EXPECT_FALSE(fsys::is_symlink(root / "vault/last.txt"));
  EXPECT_EQ(read("vault/last.txt"), "inside");
  EXPECT_EQ(read("outside/secret.txt"), "secret");
}

// Inside the vault everything works as the plain commands do, links that stay inside
// included; absolute paths under the vault and vault-relative paths are the same.
TEST_F(FsVault, InsideWorksAsBefore) {
  auto r = in_vault("fs_read_file", {{"filePath", vault + "/sub/a.md"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "inside");
  for (const char* p : {"sub/a.md", "inner/a.md", "to_a.md", "sub/../sub/a.md", "./sub//a.md"}) {
    auto got = in_vault("fs_read_file", {{"filePath", p}});
    ASSERT_TRUE(got) << p << ": " << got.error();
    EXPECT_EQ(*got, "inside") << p;
  }

  // Writing through a link inside replaces the file it names and keeps the link.
  ASSERT_TRUE(in_vault("fs_write_file", {{"filePath", "to_a.md"}, {"content", "new"}}));
  EXPECT_TRUE(fsys::is_symlink(root / "vault/to_a.md"));
  EXPECT_EQ(read("vault/sub/a.md"), "new");
  // New folders on the way are made; base64 decodes.
  ASSERT_TRUE(in_vault(
      "fs_write_file",
      {{"filePath", vault + "/x/y/z.bin"}, {"content", " AP8B\n"}, {"encoding", "base64"}}));
  EXPECT_EQ(read("vault/x/y/z.bin"), std::string("\0\xff\x01", 3));
  auto b64 = in_vault("fs_read_file", {{"filePath", "x/y/z.bin"}, {"encoding", "BASE64"}});
  ASSERT_TRUE(b64);
  EXPECT_EQ(*b64, "AP8B");

  auto listed = in_vault("fs_read_dir", {{"dirPath", vault + "/sub"}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["path"], vault + "/sub/a.md");

  ASSERT_TRUE(in_vault("fs_create_dir", {{"dirPath", "d/e"}}));
  EXPECT_TRUE(fsys::is_directory(root / "vault/d/e"));
  auto moved = in_vault("fs_move_item", {{"srcPath", "x/y/z.bin"}, {"destPath", "d/e/f/z.bin"}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, true);
  EXPECT_TRUE(fsys::exists(root / "vault/d/e/f/z.bin"));

  // Deleting a folder link inside removes the link only.
  ASSERT_TRUE(in_vault("fs_delete_item", {{"targetPath", "inner"}}));
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root / "vault/inner")));
  EXPECT_TRUE(fsys::exists(root / "vault/sub/a.md"));
  ASSERT_TRUE(in_vault("fs_delete_item", {{"targetPath", "d"}}));
  EXPECT_FALSE(fsys::exists(root / "vault/d"));

  // Missing things keep their answers.
  EXPECT_EQ(*in_vault("fs_delete_item", {{"targetPath", "nope"}}), false);
  EXPECT_EQ(*in_vault("fs_move_item", {{"srcPath", "nope"}, {"destPath", "n/x"}}), false);
  EXPECT_FALSE(fsys::exists(root / "vault/n"));
  auto missing = in_vault("fs_read_file", {{"filePath", "nope.md"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "File does not exist: nope.md");
  auto missing_dir = in_vault("fs_read_dir", {{"dirPath", "nope"}});
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error(), "Directory does not exist: nope");

  // The root itself is listed, never deleted or written.
  EXPECT_TRUE(in_vault("fs_read_dir", {{"dirPath", vault}}));
  EXPECT_FALSE(in_vault("fs_delete_item", {{"targetPath", vault}}));
  EXPECT_TRUE(fsys::exists(root / "vault"));
}

// Which folders may be a vault: checked by fs_check_vault and by every confined command.
TEST_F(FsVault, FoldersThatCanNeverBeAVault) {
  const std::string home = (root / "home").string();
  fsys::create_directories(root / "home/.ssh");
  fsys::create_directories(root / "home/.config/app");
  fsys::create_directories(root / "home/notes");
  fsys::create_directory_symlink("/etc", root / "etc_link");
  fsys::create_directory_symlink(root / "home/.ssh", root / "home/notes/keys");
  const char* old_home = std::getenv("HOME");
  const std::optional<std::string> saved =
      old_home ? std::optional<std::string>(old_home) : std::nullopt;
  ::setenv("HOME", home.c_str(), 1);

  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {"/", false},
      {home, false},
      {home + "/", false},
      {root.string(), false},  // contains home and its dot folders
      {home + "/.ssh", false},
      {home + "/.config/app", false},
      {home + "/.local/new", false},  // not made yet, inside a dot folder
      {home + "/notes/keys", false},  // a link into a dot folder
      {home + "/notes/../.ssh", false},
      {(root / "etc_link").string(), false},
      {"/etc", false},
      {"/usr/share", false},
      {"/var/tmp", false},
      {"/proc", false},
      {"/sys/kernel", false},
      {"/dev", false},
      {"relative/folder", false},
      {home + "/notes", true},
      {home + "/notes/new", true},  // not made yet
      {vault, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto checked = call("fs_check_vault", {{"vaultPath", c.path}});
    EXPECT_EQ(checked.has_value(), c.allowed);
    if (!c.allowed) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), "This folder cannot be a vault: " + c.path);
      auto listed = call("fs_read_dir", {{"dirPath", c.path}, {"vaultPath", c.path}});
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error(), "This folder cannot be a vault: " + c.path);
    }
  }
  // The reported attack: "/" as the vault reads nothing and writes nothing.
  auto passwd = call("fs_read_file", {{"filePath", "/etc/passwd"}, {"vaultPath", "/"}});
  ASSERT_FALSE(passwd);
  EXPECT_EQ(passwd.error(), "This folder cannot be a vault: /");
  auto rc = call("fs_write_file",
                 {{"filePath", home + "/.bashrc"}, {"content", "x"}, {"vaultPath", "/"}});
  ASSERT_FALSE(rc);
  EXPECT_FALSE(fsys::exists(root / "home/.bashrc"));
  auto searched = call("fs_search_vault_files", {{"vaultPath", "/etc"}, {"query", "root"}});
  ASSERT_FALSE(searched);

  if (saved) {
    ::setenv("HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// A dropped folder is copied without its links: a link to a private folder or file
// outside the dropped tree copies nothing from there, and nothing is written outside.
TEST_F(FsVault, DroppedFolderCopiesNoLinks) {
  write("drop/a.txt", "a");
  write("drop/sub/b.bin", std::string("\0\xff", 2));
  fsys::create_directory_symlink(root / "outside", root / "drop/keys");
  fsys::create_symlink(root / "outside/secret.txt", root / "drop/id_file");
  fsys::create_directory_symlink("sub", root / "drop/sub_link");
  ::mkfifo((root / "drop/pipe").c_str(), 0600);

  auto copied =
      in_vault("fs_copy_into_vault", {{"srcPath", path("drop")}, {"destPath", vault + "/in/drop"}});
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(read("vault/in/drop/a.txt"), "a");
  EXPECT_EQ(read("vault/in/drop/sub/b.bin"), std::string("\0\xff", 2));
  std::set<std::string> names;
  for (const auto& e : fsys::recursive_directory_iterator(root / "vault/in/drop")) {
    names.insert(fsys::relative(e.path(), root / "vault/in/drop").string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "sub", "sub/b.bin"}));

  // A dropped file; a destination outside the vault is refused.
  ASSERT_TRUE(
      in_vault("fs_copy_into_vault", {{"srcPath", path("drop/a.txt")}, {"destPath", "a2.txt"}}));
  EXPECT_EQ(read("vault/a2.txt"), "a");
  for (const std::string dest : {"mid/copy", "../copy"}) {
    auto out = in_vault("fs_copy_into_vault", {{"srcPath", path("drop")}, {"destPath", dest}});
    ASSERT_FALSE(out) << dest;
    EXPECT_EQ(out.error(), kOutside) << dest;
  }
  EXPECT_FALSE(fsys::exists(root / "outside/copy"));
  EXPECT_FALSE(fsys::exists(root / "copy"));
  // Onto a dangling link: the link is replaced inside the vault, nothing made outside.
  ASSERT_TRUE(in_vault("fs_copy_into_vault",
                       {{"srcPath", path("drop/a.txt")}, {"destPath", "dangling.txt"}}));
  EXPECT_FALSE(fsys::is_symlink(root / "vault/dangling.txt"));
  EXPECT_FALSE(fsys::exists(root / "outside/new.txt"));
}

}  // namespace
}  // namespace tessaryn::testing
