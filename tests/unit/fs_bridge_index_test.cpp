// The vault's file index, quick open and note links, against real files and the real
// watcher: the index kept by the watcher must always equal a fresh walk of the vault.
#include <chrono>
#include <functional>
#include <thread>

#include "fs_bridge/file_index.h"
#include "fs_bridge/fuzzy.h"
#include "fs_bridge/internal.h"
#include "fs_bridge_fixture.h"

namespace tessaryn::testing {
namespace {

using namespace std::chrono_literals;
using fs_bridge::FileIndex;

// Waits on a condition that another thread makes true (the watcher's), up to 10 s.
bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class FsIndex : public FsBridgeTest {
 protected:
  std::string vault() const { return path("v"); }

  std::vector<std::string> fresh_walk() {
    FileIndex fresh(fs_bridge::index_key(vault()));
    fresh.ensure_built();
    return fresh.files();
  }

  std::shared_ptr<FileIndex> watched() { return fs_bridge::watched_index(*state, vault()); }

  // Writes a new sentinel file last and waits until the index holds it: the watcher
  // reports changes in order, so every change made before it has been applied then.
  bool settle() {
    const std::string name = "sentinel-" + std::to_string(++sentinels_) + ".txt";
    write("v/" + name, "s");
    auto index = watched();
    return eventually([&] {
      auto files = index->files();
      return std::find(files.begin(), files.end(), name) != files.end();
    });
  }

  Json quick_open(const std::string& query, int limit = 50) {
    auto r = call("fs_quick_open", {{"vaultPath", vault()}, {"query", query}, {"limit", limit}});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : Json::array();
  }

  std::vector<std::string> names(const Json& hits, const char* key = "path") {
    std::vector<std::string> out;
    for (const auto& h : hits) {
      std::string p = h.is_string() ? h.get<std::string>() : h[key].get<std::string>();
      out.push_back(p.starts_with(vault() + "/") ? p.substr(vault().size() + 1) : p);
    }
    return out;
  }

 private:
  int sentinels_ = 0;
};

TEST_F(FsIndex, WatcherKeepsTheIndexEqualToAFreshWalk) {
  write("v/a.md", "a");
  write("v/notes/b.md", "b");
  write("v/notes/deep/c.md", "c");
  write("v/.hidden.md", "h");
  write("v/.env.example", "e");
  write("v/node_modules/pkg/index.js", "x");
  write("v/.stash/d.md", "d");
  ASSERT_TRUE(call("fs_watch_vault", {{"targetPath", vault()}}));
  (void)quick_open("a");  // the first quick open walks the vault
  ASSERT_NE(watched(), nullptr);
  EXPECT_EQ(watched()->files(),
            (std::vector<std::string>{".env.example", "a.md", "notes/b.md", "notes/deep/c.md"}));

  struct Step {
    const char* name;
    std::function<void(FsIndex&)> act;
  };
  auto mv = [](FsIndex& t, const char* from, const char* to) {
    fsys::rename(t.root / "v" / from, t.root / "v" / to);
  };
  const Step steps[] = {
      {"create file", [](FsIndex& t) { t.write("v/new.md", "n"); }},
      {"create folder with files",
       [](FsIndex& t) {
         fsys::create_directories(t.root / "v/fresh/inner");
         t.write("v/fresh/inner/x.md", "x");
         t.write("v/fresh/y.md", "y");
       }},
      {"rename file", [&](FsIndex& t) { mv(t, "a.md", "renamed.md"); }},
      {"move file into a folder", [&](FsIndex& t) { mv(t, "new.md", "notes/deep/new.md"); }},
      {"rename folder", [&](FsIndex& t) { mv(t, "notes", "archive"); }},
      {"move folder into a hidden one", [&](FsIndex& t) { mv(t, "fresh", ".stash/fresh"); }},
      {"move folder out of a hidden one", [&](FsIndex& t) { mv(t, ".stash", "unstashed"); }},
      {"rename file to a dot-name", [&](FsIndex& t) { mv(t, "renamed.md", ".renamed.md"); }},
      {"move folder into a skipped one", [&](FsIndex& t) { mv(t, "unstashed", "node_modules/u"); }},
      {"delete file", [](FsIndex& t) { fsys::remove(t.root / "v/archive/b.md"); }},
      {"delete folder tree", [](FsIndex& t) { fsys::remove_all(t.root / "v/archive"); }},
      {"replace file by folder",
       [](FsIndex& t) {
         t.write("v/swap", "file");
         fsys::remove(t.root / "v/swap");
         t.write("v/swap/inside.md", "dir");
       }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act(*this);
    ASSERT_TRUE(settle());
    EXPECT_EQ(watched()->files(), fresh_walk());
  }
}

TEST_F(FsIndex, RescanAfterAnOverflowCatchesUpWithChangesNobodyReported) {
  // A queue overflow hands the index the vault's root; it walks again. Here the index is
  // not watched at all, so only the rescan can see the changes.
  write("v/a.md", "a");
  write("v/sub/b.md", "b");
  FileIndex index(fs_bridge::index_key(vault()));
  index.ensure_built();
  write("v/sub/c.md", "c");
  fsys::remove(root / "v/a.md");
  fsys::rename(root / "v/sub", root / "v/moved");
  index.apply({vault() + "/x-unrelated"});
  EXPECT_NE(index.files(), fresh_walk());
  index.apply({vault() + "/"});
  EXPECT_EQ(index.files(), fresh_walk());
  EXPECT_EQ(index.files(), (std::vector<std::string>{"moved/b.md", "moved/c.md"}));
}

TEST_F(FsIndex, IsSharedByWatchersAndDroppedWithTheLast) {
  write("v/a.md", "a");
  ASSERT_TRUE(call("fs_watch_vault", {{"targetPath", vault()}}));
  ASSERT_TRUE(call("fs_watch_vault", {{"targetPath", vault() + "/"}}));
  auto index = watched();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(fs_bridge::watched_index(*state, vault() + "//"), index);
  ASSERT_TRUE(call("fs_unwatch_vault", {{"targetPath", vault()}}));
  EXPECT_EQ(watched(), index);
  ASSERT_TRUE(call("fs_unwatch_vault", {{"targetPath", vault() + "/"}}));
  EXPECT_EQ(watched(), nullptr);
  // Unwatched, quick open still answers, from a walk of its own.
  EXPECT_EQ(names(quick_open("a")), std::vector<std::string>{"a.md"});
}

TEST_F(FsIndex, QuickOpenRanksWordStartsNamesAndRunsAboveScatteredMatches) {
  struct Case {
    const char* query;
    std::vector<const char*> files;
    std::vector<std::string> expected;  // the whole ranking
  };
  const Case cases[] = {
      {"mtgpln",
       {"meeting-plan.md", "mountain/tag/explain.md", "misc/tmp/gap-line.md", "unrelated.md"},
       {"meeting-plan.md", "misc/tmp/gap-line.md", "mountain/tag/explain.md"}},
      // Word starts beat letters inside words.
      {"fb", {"fab.md", "foo-bar.md"}, {"foo-bar.md", "fab.md"}},
      // The file name beats a folder of the same name.
      {"plan", {"plan/notes.md", "notes/plan.md"}, {"notes/plan.md", "plan/notes.md"}},
      // A consecutive run beats the same letters scattered.
      {"note", {"nxoxtxe.md", "note.md"}, {"note.md", "nxoxtxe.md"}},
      // camelCase humps count as word starts.
      {"mgn", {"mangoing.md", "MyGreatNote.md"}, {"MyGreatNote.md", "mangoing.md"}},
      // Equal scores: the shorter path first, then path order.
      {"readme",
       {"docs/old/README.md", "README.md", "docs/README.md"},
       {"README.md", "docs/README.md", "docs/old/README.md"}},
      // Case-insensitive, whitespace in the query ignored.
      {"Q3 PLAN", {"q3-plan.md", "other.md"}, {"q3-plan.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    fsys::remove_all(root / "v");
    for (const char* f : c.files) write(std::string("v/") + f, "x");
    const Json hits = quick_open(c.query);
    EXPECT_EQ(names(hits), c.expected);
    for (size_t i = 1; i < hits.size(); ++i) {
      EXPECT_GE(hits[i - 1]["score"].get<int>(), hits[i]["score"].get<int>());
    }
  }
}

TEST_F(FsIndex, QuickOpenAnswersPositionsAsUtf16OffsetsAndHonoursItsArguments) {
  write("v/\xF0\x9F\x98\x80-plan.md", "x");  // an emoji: two UTF-16 units
  write("v/Caf\xC3\xA9/notes.md", "x");
  write("v/other.md", "x");
  Json hits = quick_open("plan");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["name"], "\xF0\x9F\x98\x80-plan.md");
  EXPECT_EQ(hits[0]["path"], vault() + "/\xF0\x9F\x98\x80-plan.md");
  EXPECT_EQ(hits[0]["positions"], Json::array({3, 4, 5, 6}));
  hits = quick_open("\xC3\x89n");  // upper-case E acute
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["positions"], Json::array({3, 5}));

  EXPECT_EQ(quick_open("  "), Json::array());
  EXPECT_EQ(quick_open("zzz"), Json::array());
  EXPECT_EQ(quick_open("o", 1).size(), 1u);
  EXPECT_EQ(quick_open("o", 0).size(), 0u);
  auto refused = call("fs_quick_open", {{"vaultPath", "/etc"}, {"query", "passwd"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This folder cannot be a vault: /etc");
}

TEST_F(FsIndex, BacklinksAndTheGraphFollowEditsOfTheNotes) {
  write("v/b.md", "# B");
  write("v/a.md", "see [[B]] and [[missing]]");
  write("v/c.md", "see [b](b.md) and [web](https://example.com/b.md)");
  write("v/e.md", "see [[b|the bee]] and `[[b]]`");
  write("v/sub/f.md", "up: [b](../b.md#top) ![img](../pic.png)");
  write("v/code.md", "```\n[[b]]\n[b](b.md)\n```\n");
  write("v/pic.png", "png");
  write("v/sub/b.md", "a second b, deeper: [[b]] leads to the top one");
  ASSERT_TRUE(call("fs_watch_vault", {{"targetPath", vault()}}));
  auto backlinks = [&](const std::string& file) {
    auto r = call("fs_backlinks", {{"vaultPath", vault()}, {"filePath", file}});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? names(*r) : std::vector<std::string>{};
  };
  EXPECT_EQ(backlinks(path("v/b.md")),
            (std::vector<std::string>{"a.md", "sub/b.md", "c.md", "e.md", "sub/f.md"}));
  EXPECT_EQ(backlinks("pic.png"), std::vector<std::string>{"sub/f.md"});
  EXPECT_EQ(backlinks("sub/b.md"), std::vector<std::string>{});

  // Edits: a link removed, one added with a heading, a linking note renamed and one moved
  // out of the vault's view.
  write("v/a.md", "no links any more");
  write("v/g.md", "[[B#Heading]]");
  fsys::rename(root / "v/c.md", root / "v/h.md");
  fsys::rename(root / "v/e.md", root / "v/.e.md");
  ASSERT_TRUE(settle());
  EXPECT_EQ(backlinks(path("v/b.md")),
            (std::vector<std::string>{"sub/b.md", "sub/f.md", "g.md", "h.md"}));

  auto graph = call("fs_link_graph", {{"vaultPath", vault()}});
  ASSERT_TRUE(graph);
  EXPECT_EQ(names((*graph)["nodes"]), (std::vector<std::string>{"a.md", "b.md", "code.md", "g.md",
                                                                "h.md", "sub/b.md", "sub/f.md"}));
  EXPECT_EQ((*graph)["nodes"][1]["name"], "b.md");
  EXPECT_EQ((*graph)["edges"], Json::parse("[[3,1],[4,1],[5,1],[6,1]]"));

  auto outside = call("fs_backlinks", {{"vaultPath", vault()}, {"filePath", path("elsewhere.md")}});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "Path is outside the active vault");
}

}  // namespace
}  // namespace tessaryn::testing

namespace tessaryn::testing {
namespace {

// fs_search_vault_files keeps answering from its own listing: ripgrep's (dot-files
// included, ignore files honoured, ties in ripgrep's order) or the walker's (ties in
// directory order, which a watched index cannot keep). With the vault watched and its index
// built, every query of the table answers what it answers without any index.
TEST_F(FsIndex, SearchAnswersAsItsWalkDoesWhetherOrNotTheVaultIsIndexed) {
  write("v/README.md", "r");
  write("v/docs/README.md", "r");
  write("v/docs/old/README.md", "r");
  write("v/notes/a-note.md", "a");
  write("v/notes/b-note.md", "b");
  write("v/.hidden-note.md", "h");
  write("v/.env.example", "e");
  write("v/.gitignore", "ignored-note.md\n");
  write("v/ignored-note.md", "i");
  write("v/node_modules/pkg/note.md", "n");
  fsys::create_directory(root / "v/.git");

  FsWatcherState bare_state;
  auto bare_state_ptr = std::shared_ptr<FsWatcherState>(&bare_state, [](FsWatcherState*) {});
  struct Setup {
    const char* name;
    FsBridgeOptions options;
    bool ordered;  // ripgrep walks folders in parallel: its order of ties varies per run
  };
  const Setup setups[] = {{"ripgrep", FsBridgeOptions{}, false},
                          {"walker", FsBridgeOptions{{"/nonexistent/rg"}}, true}};
  const char* queries[] = {"note", "readme", "", "hidden", "ignored", "env", "zzz"};

  ASSERT_TRUE(call("fs_watch_vault", {{"targetPath", vault()}}));
  (void)quick_open("note");
  ASSERT_NE(watched(), nullptr);
  for (const auto& s : setups) {
    Dispatcher indexed(runtime);
    indexed.add(fs_bridge_commands(state, app, s.options));
    Dispatcher bare(runtime);
    bare.add(fs_bridge_commands(bare_state_ptr, app, s.options));
    for (const char* q : queries) {
      SCOPED_TRACE(std::string(s.name) + " \"" + q + "\"");
      const Json args{{"vaultPath", vault()}, {"query", q}};
      auto with_index = indexed.call("fs_search_vault_files", args);
      auto without = bare.call("fs_search_vault_files", args);
      ASSERT_TRUE(with_index && without);
      auto a = with_index->get<std::vector<Json>>();
      auto b = without->get<std::vector<Json>>();
      if (!s.ordered) {
        auto by_path = [](const Json& x, const Json& y) { return x.dump() < y.dump(); };
        std::sort(a.begin(), a.end(), by_path);
        std::sort(b.begin(), b.end(), by_path);
      }
      EXPECT_EQ(a, b);
    }
  }
  // Why the index cannot answer for ripgrep: it lists what the walker lists, not the
  // dot-files ripgrep shows nor without the files an ignore file hides.
  const auto files = watched()->files();
  EXPECT_EQ(std::count(files.begin(), files.end(), ".hidden-note.md"), 0);
  EXPECT_EQ(std::count(files.begin(), files.end(), "ignored-note.md"), 1);
  auto rg = call("fs_search_vault_files", {{"vaultPath", vault()}, {"query", "note"}});
  ASSERT_TRUE(rg);
  auto listed = names(*rg, "relativePath");
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed,
            (std::vector<std::string>{".hidden-note.md", "notes/a-note.md", "notes/b-note.md"}));
}

}  // namespace
}  // namespace tessaryn::testing

namespace tessaryn::testing {
namespace {

// Quick open narrows a query that extends the last one among the last one's matches; a
// change of the index in between must widen it again.
TEST_F(FsIndex, QuickOpenWhileTypingSeesFilesAddedBetweenKeys) {
  write("v/plain.md", "p");
  ASSERT_TRUE(call("fs_watch_vault", {{"targetPath", vault()}}));
  EXPECT_EQ(names(quick_open("pl")), std::vector<std::string>{"plain.md"});
  write("v/planet.md", "p");
  fsys::remove(root / "v/plain.md");
  ASSERT_TRUE(settle());
  EXPECT_EQ(names(quick_open("pla")), std::vector<std::string>{"planet.md"});
  EXPECT_EQ(names(quick_open("plan")), std::vector<std::string>{"planet.md"});
}

}  // namespace
}  // namespace tessaryn::testing
