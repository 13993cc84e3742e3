// fs_trash and fs_restore_trashed through GLib's real trash, in a private home and data
// folder (the home trash lives in $XDG_DATA_HOME/Trash), on the same file system as the
// vault so that the home trash is the one used.
#include <cstdlib>

#include "fs_bridge_fixture.h"

namespace tessaryn::testing {
namespace {

class FsTrash : public FsBridgeTest {
 protected:
  // GLib reads HOME and XDG_DATA_HOME once per process: one private pair for the suite,
  // the trash emptied before each test.
  static void SetUpTestSuite() {
    std::string tmpl = (fsys::temp_directory_path() / "tessaryn-trash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = new fsys::path(tmpl);
    fsys::create_directories(*home_ / "home");
    ::setenv("HOME", (*home_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (*home_ / "data").c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fsys::remove_all(*home_, ec);
    delete home_;
  }
  void SetUp() override {
    FsBridgeTest::SetUp();
    fsys::remove_all(*home_ / "data/Trash");
  }

  Result<Json> trash(const std::string& p, bool confined = true) {
    Json args{{"path", p}};
    if (confined) args["vaultPath"] = path("v");
    return call("fs_trash", args);
  }
  Result<Json> restore(const std::string& p) {
    return call("fs_restore_trashed", {{"path", p}, {"vaultPath", path("v")}});
  }
  static inline fsys::path* home_ = nullptr;
  size_t trashed_items() {
    const auto files = *home_ / "data/Trash/files";
    if (!fsys::exists(files)) return 0;
    return static_cast<size_t>(
        std::distance(fsys::directory_iterator(files), fsys::directory_iterator()));
  }
};

TEST_F(FsTrash, TrashesIntoTheHomeTrashAndRestoresTheLatestItem) {
  write("v/notes/plan.md", "first");
  ASSERT_EQ(trash(path("v/notes/plan.md")).value(), Json({{"trashed", true}}));
  EXPECT_FALSE(fsys::exists(root / "v/notes/plan.md"));
  EXPECT_EQ(trashed_items(), 1u);

  write("v/notes/plan.md", "second");
  ASSERT_TRUE(trash("notes/plan.md"));  // vault-relative
  EXPECT_EQ(trashed_items(), 2u);

  // The latest first; then the older one, once the path is free again.
  ASSERT_EQ(restore(path("v/notes/plan.md")).value(), Json({{"restored", true}}));
  EXPECT_EQ(read("v/notes/plan.md"), "second");
  auto occupied = restore(path("v/notes/plan.md"));
  ASSERT_FALSE(occupied);
  EXPECT_EQ(occupied.error(), "Something already exists at " + path("v/notes/plan.md"));
  fsys::remove(root / "v/notes/plan.md");
  ASSERT_TRUE(restore("notes/plan.md"));
  EXPECT_EQ(read("v/notes/plan.md"), "first");
  EXPECT_EQ(trashed_items(), 0u);

  auto none = restore(path("v/notes/plan.md"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("Nothing in the trash was deleted from ")) << none.error();

  // A folder goes and comes back whole.
  write("v/folder/a.md", "a");
  ASSERT_TRUE(trash(path("v/folder")));
  ASSERT_TRUE(restore(path("v/folder")));
  EXPECT_EQ(read("v/folder/a.md"), "a");
}

TEST_F(FsTrash, StaysInsideTheVault) {
  write("v/keep.md", "k");
  write("outside.md", "o");
  fsys::create_directory_symlink(root, root / "v/up");
  fsys::create_symlink(root / "outside.md", root / "v/link.md");
  const struct {
    const char* path;
    const char* error;
  } refused[] = {
      {"../outside.md", "Path is outside the active vault"},
      {"up/outside.md", "Path is outside the active vault"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    auto r = trash(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  auto outside = trash(path("outside.md"));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "Path is outside the active vault");
  EXPECT_TRUE(fsys::exists(root / "outside.md"));

  // A link is trashed itself; what it names stays.
  ASSERT_TRUE(trash("link.md"));
  EXPECT_FALSE(fsys::is_symlink(root / "v/link.md"));
  EXPECT_EQ(read("outside.md"), "o");
  ASSERT_TRUE(restore("link.md"));
  EXPECT_TRUE(fsys::is_symlink(root / "v/link.md"));

  // Without vaultPath the path is taken as given.
  ASSERT_TRUE(trash(path("outside.md"), false));
  EXPECT_FALSE(fsys::exists(root / "outside.md"));
}

TEST_F(FsTrash, AFileSystemWithoutTrashSaysSo) {
  // /proc has no trash and none can be made there.
  auto r = call("fs_trash", {{"path", "/proc/self/status"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("No trash: ")) << r.error();
}

}  // namespace
}  // namespace tessaryn::testing
