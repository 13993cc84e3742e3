/*
 * Tests fs_search_vault_files, which matches the query against file names or, for "?" and quoted
 * queries, against file contents. Searches run through a ripgrep program or, when none of the
 * configured programs can be found, through a built-in walker. SetUp builds one vault for every
 * test; its node_modules, build and .git copies also hold "invoice total", so a hit there would
 * show that exclusion failed. Some tests install shell scripts from tool() in place of ripgrep,
 * either to log the exact arguments it receives or to print fixed output the bridge must parse.
 */
#include <set>

#include "fs_bridge_fixture.h"

namespace tessaryn::testing {
namespace {

// The exclusion globs ripgrep must receive, in this order, after the other options of both the
// content call and the --files call.
const std::vector<std::string> kGlobArgs = {
    "-g", "!.git",     "-g", "!node_modules", "-g", "!.next",
    "-g", "!dist",     "-g", "!build",        "-g", "!out",
    "-g", "!venv",     "-g", "!.venv",        "-g", "!__pycache__",
    "-g", "!coverage", "-g", "!.turbo",       "-g", "!.yarn",
    "-g", "!Library",  "-g", "!Applications", "-g", "!.Trash",
    "-g", "!AppData",  "-g", "!*.app",        "-g", "!*.photoslibrary"};

class FsSearch : public FsBridgeTest {
 public:
  void SetUp() override {
    FsBridgeTest::SetUp();
    write("vault/README.md", "# readme\n");
    write("vault/docs/old/README.md", "old\n");
    write("vault/readme-archive/notes.md", "notes\n");
    write("vault/notes/Invoice.md", "# Title\n   Invoice total: 100   \nother\n");
    write("vault/notes/other.txt", "the invoice total is 42\n");
    write("vault/MyGreatNote.md", "");
    write("vault/.env.example", "KEY=\n");
    write("vault/.hidden.md", "");
    write("vault/node_modules/pkg/readme.md", "invoice total\n");
    write("vault/build/readme.md", "invoice total\n");
    write("vault/.git/readme", "invoice total\n");
    vault = path("vault");
  }

  // A program at tools/<name> running the given shell text.
  std::string tool(const std::string& name, const std::string& body) {
    write("tools/" + name, "#!/bin/sh\n" + body);
    // Mode 0755 makes the script executable, so the bridge can start it as the search program.
    fsys::permissions(root / "tools" / name, fsys::perms(0755));
    return path("tools/" + name);
  }

  void use_tools(std::vector<std::string> tools) { install(FsBridgeOptions{std::move(tools)}); }
  // Neither candidate can be found (a missing absolute path and a name not on PATH), so searches
  // fall back to the walker.
  void use_walker() { use_tools({path("no/such/rg"), "tessaryn-no-such-rg"}); }

  // An error result fails the test and returns null Json, so the caller's comparison fails too.
  Json search(const std::string& query, std::optional<uint64_t> limit = std::nullopt,
              std::optional<std::string> vault_arg = std::nullopt) {
    Json args{{"vaultPath", vault_arg.value_or(vault)}, {"query", query}};
    if (limit) args["limit"] = *limit;
    auto r = call("fs_search_vault_files", args);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(Json());
  }

  static std::vector<std::string> relative_paths(const Json& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h["relativePath"]);
    return out;
  }

  std::string vault;
};

TEST_F(FsSearch, RunsRipgrepWithExactArguments) {
  const std::string log = path("calls.log");
  // The wrapper logs its working folder and then each argument, one per line, and runs the real
  // ripgrep so results stay genuine.
  use_tools(
      {tool("rg", "printf '%s\\n' \"$PWD\" \"$@\" >> " + log + "\nexec /usr/bin/rg \"$@\"\n")});

  // A vault that does not exist gives an empty array at once.
  EXPECT_EQ(search("readme", std::nullopt, path("missing")), Json::array());
  EXPECT_FALSE(fsys::exists(log)) << "no program runs for a missing vault";

  search("?invoice");
  // The first line is $PWD, so ripgrep runs inside the vault. A content search asks for line
  // numbers, at most 3 matches per file, lines cut at 250 columns, case-insensitive matching and
  // hidden files included.
  std::vector<std::string> expected = {vault,           "-n",  "--max-count", "3",
                                       "--max-columns", "250", "-i",          "--hidden"};
  expected.insert(expected.end(), kGlobArgs.begin(), kGlobArgs.end());
  expected.insert(expected.end(), {"-e", "invoice"});
  // Reading the log also deletes it, so each check sees only the calls from the search just before
  // it.
  auto lines = [&] {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    fsys::remove(log);
    return out;
  };
  EXPECT_EQ(lines(), expected);

  search("readme");
  // A name search only asks ripgrep to list files; the names are matched by the bridge.
  expected = {vault, "--files", "--hidden"};
  expected.insert(expected.end(), kGlobArgs.begin(), kGlobArgs.end());
  EXPECT_EQ(lines(), expected);
}

TEST_F(FsSearch, RanksNamesWithRipgrepAndWithTheWalker) {
  for (bool walker : {false, true}) {
    SCOPED_TRACE(walker ? "walker" : "ripgrep");
    if (walker) use_walker();
    // README.md 5045, docs/old/README.md 5033, readme-archive/notes.md 40; skipped
    // folders never appear.
    EXPECT_EQ(
        relative_paths(search("readme")),
        (std::vector<std::string>{"README.md", "docs/old/README.md", "readme-archive/notes.md"}));
    // A query that is only the name's initials is not a substring of it, so it finds
    // nothing; the initials bonus only reorders names that contain the query.
    EXPECT_EQ(search("mgn"), Json::array());
    // A name hit has only name, relativePath and fullPath, with no lineNumber or isContentMatch.
    auto great = search("great");
    ASSERT_EQ(great.size(), 1u);
    EXPECT_EQ(great[0], (Json{{"name", "MyGreatNote.md"},
                              {"relativePath", "MyGreatNote.md"},
                              {"fullPath", vault + "/MyGreatNote.md"}}));
    // Each space-separated term must appear in the path; only docs/old/README.md holds both
    // "readme" and "old".
    EXPECT_EQ(relative_paths(search("README old")),
              (std::vector<std::string>{"docs/old/README.md"}));
    EXPECT_EQ(relative_paths(search("readme", 1)), (std::vector<std::string>{"README.md"}));
    EXPECT_EQ(search("nothing-like-this"), Json::array());
    EXPECT_EQ(search("readme", 0), Json::array());
  }
}

TEST_F(FsSearch, SearchesContentsForQuestionMarkAndQuotedQueries) {
  // A leading "?" (spaces around it allowed) or a pair of quotes makes a content search for the
  // text inside. Each form finds the same two files, because excluded folders are skipped.
  for (std::string query : {"?invoice", "  ? invoice ", "'invoice total'", "\"invoice total\""}) {
    SCOPED_TRACE(query);
    auto hits = search(query);
    ASSERT_EQ(hits.size(), 2u) << hits.dump();
    std::map<std::string, Json> by_path;
    for (const auto& h : hits) by_path[h["relativePath"]] = h;
    EXPECT_EQ(by_path["notes/Invoice.md"], (Json{{"name", "Invoice.md"},
                                                 {"relativePath", "notes/Invoice.md"},
                                                 {"fullPath", vault + "/notes/Invoice.md"},
                                                 {"lineNumber", 2},
                                                 {"snippet", "Invoice total: 100"},
                                                 {"isContentMatch", true}}));
    EXPECT_EQ(by_path["notes/other.txt"]["lineNumber"], 1);
  }
  EXPECT_EQ(search("?invoice", 1).size(), 1u);
  EXPECT_EQ(search("?invoice", 0), Json::array());
  // No match, or a pattern ripgrep rejects: a name search for the raw query.
  EXPECT_EQ(search("?zzz-absent"), Json::array());
  EXPECT_EQ(search("?("), Json::array());
  // A lone quote, or "?" alone, is a name search for that character.
  EXPECT_EQ(search("'"), Json::array());
  EXPECT_EQ(search("?"), Json::array());
  // Without ripgrep the content query becomes a name search for the raw text.
  write("vault/?invoice.md", "");
  use_walker();
  EXPECT_EQ(relative_paths(search("?invoice")), (std::vector<std::string>{"?invoice.md"}));
}

TEST_F(FsSearch, BlankQueryListsFilesUpToTheLimit) {
  for (int i = 0; i < 60; ++i) write("vault/many/f" + std::to_string(i) + ".md", "");
  // The 8 vault files left in after the globs plus the 60 new ones give 68.
  auto listed = search("", 100);
  EXPECT_EQ(listed.size(), 68u);  // ripgrep lists dot-files the globs leave in
  std::set<std::string> names;
  for (const auto& h : listed) names.insert(h["relativePath"]);
  EXPECT_TRUE(names.contains(".hidden.md"));
  EXPECT_TRUE(names.contains(".env.example"));
  EXPECT_FALSE(names.contains("node_modules/pkg/readme.md"));
  EXPECT_EQ(search("", 5).size(), 5u);
  // With no limit, a blank query returns 50 of the 68 files.
  EXPECT_EQ(search("  ").size(), 50u);

  use_walker();
  EXPECT_EQ(search("", 100).size(), 50u);  // the walker keeps 50 whatever the limit
  EXPECT_EQ(search("", 3).size(), 3u);
  fsys::remove_all(root / "vault/many");
  names.clear();
  // With the walker, .hidden.md is absent while .env.example is listed.
  for (const auto& h : search("")) names.insert(h["relativePath"]);
  EXPECT_EQ(names, (std::set<std::string>{"README.md", "docs/old/README.md",
                                          "readme-archive/notes.md", "notes/Invoice.md",
                                          "notes/other.txt", "MyGreatNote.md", ".env.example"}));
}

TEST_F(FsSearch, ParsesToolOutputAndKeepsItsOrderForEqualScores) {
  const std::string content =
      "a:b:c:text\nfile.md:12:  hello  \r\nnoline\nx.md::empty\nsub/y.md:3:a:b\n"
      "bad\xff.md:1:caf\xc3\n";
  write("content.txt", content);
  // Listed paths are trimmed and blank lines skipped; zz/x.md does not contain "x-note" and is
  // dropped.
  write("files.txt", "b/x-note.md\n  a/x-note.md  \n\nc/x-note.md\nzz/x.md\nx-note.md\n");
  use_tools({tool("fake-rg", "if [ \"$1\" = --files ]; then cat " + path("files.txt") +
                                 "; else cat " + path("content.txt") + "; fi\n")});

  // The fake program prints the same content lines whatever the query, and the bridge keeps every
  // parsed line.
  auto hits = search("?x");
  ASSERT_EQ(hits.size(), 3u) << hits.dump();
  EXPECT_EQ(hits[0], (Json{{"name", "file.md"},
                           {"relativePath", "file.md"},
                           {"fullPath", vault + "/file.md"},
                           {"lineNumber", 12},
                           {"snippet", "hello"},
                           {"isContentMatch", true}}));
  EXPECT_EQ(hits[1]["name"], "y.md");
  EXPECT_EQ(hits[1]["snippet"], "a:b");
  EXPECT_EQ(hits[2]["relativePath"], "bad\xef\xbf\xbd.md");
  EXPECT_EQ(hits[2]["snippet"], "caf\xef\xbf\xbd");

  // Equal scores keep the listing order; the top-level file ranks first.
  EXPECT_EQ(relative_paths(search("x-note")),
            (std::vector<std::string>{"x-note.md", "b/x-note.md", "a/x-note.md", "c/x-note.md"}));
}

TEST_F(FsSearch, OnlyTheBestHitsAreKeptWhateverTheirPlaceInTheListing) {
  // Many weak hits, ties among them, and the best hits last; also names that are not
  // ASCII (lower-cased through the Unicode tables) and paths that never match.
  std::string listing;
  // 300 tied deep hits cycling 0, 1, 2, then 300 paths that never match, then the four best hits
  // last.
  for (int i = 0; i < 300; ++i) listing += "deep/er/x-note-" + std::to_string(i % 3) + ".md\n";
  for (int i = 0; i < 300; ++i) listing += "other/file-" + std::to_string(i) + ".md\n";
  listing += "b/x-note.md\nÉTÉ/X-NOTE.md\na/x-note.md\nx-note.md\n";
  write("files.txt", listing);
  use_tools({tool("fake-rg", "cat " + path("files.txt") + "\n")});

  // The same ranking as a stable sort of every hit by score.
  EXPECT_EQ(relative_paths(search("x-note", 5)),
            (std::vector<std::string>{"x-note.md", "b/x-note.md", "ÉTÉ/X-NOTE.md", "a/x-note.md",
                                      "deep/er/x-note-0.md"}));
  const auto all = relative_paths(search("x-note", 1000));
  // 300 deep hits plus the four short ones; the other/ paths never match.
  ASSERT_EQ(all.size(), 304u);
  // Ties keep the listing order: 0, 1, 2, 0, 1, 2, ...
  EXPECT_EQ(std::vector<std::string>(all.begin() + 4, all.begin() + 7),
            (std::vector<std::string>{"deep/er/x-note-0.md", "deep/er/x-note-1.md",
                                      "deep/er/x-note-2.md"}));
  // "été" matches the lower-cased "ÉTÉ", and only that path holds both terms, so one hit is
  // returned under a limit of 3.
  EXPECT_EQ(relative_paths(search("été x-note", 3)), (std::vector<std::string>{"ÉTÉ/X-NOTE.md"}));
  EXPECT_TRUE(search("x-note", 0).empty());
  // Without a query: the first `limit` paths as listed.
  EXPECT_EQ(relative_paths(search("", 2)),
            (std::vector<std::string>{"deep/er/x-note-0.md", "deep/er/x-note-1.md"}));
}

TEST_F(FsSearch, WalkerFollowsLinksWithoutLooping) {
  // loop points back at the vault itself and docs-link at docs. Only four hits come back, so no
  // README is found again through loop.
  fsys::create_directory_symlink(root / "vault", root / "vault/loop");
  fsys::create_directory_symlink(root / "vault/docs", root / "vault/docs-link");
  use_walker();
  auto found = relative_paths(search("readme"));
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found.front(), "README.md");
  EXPECT_EQ(found.back(), "readme-archive/notes.md");
  // Equal scores: these two come in listing order, whichever that is.
  EXPECT_EQ((std::set<std::string>{found[1], found[2]}),
            (std::set<std::string>{"docs/old/README.md", "docs-link/old/README.md"}));
}

}  // namespace
}  // namespace tessaryn::testing
