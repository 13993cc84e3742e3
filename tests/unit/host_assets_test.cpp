// The embedded asset set: packing (sorting, deduplication, compression), the generated
// source, lookup and media types, and the set the build embedded from out/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "host/asset_pack.h"
#include "host/assets.h"

namespace tessaryn {
namespace {

namespace ap = asset_pack;

// A deterministic sequence for the seed; each 32-bit output is truncated to one char.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(AssetPack, BuildSortsDeduplicatesAndRoundTrips) {
  const std::string js(20000, 'x');
  const std::string binary = random_bytes(5000, 7);  // incompressible, every byte value
  std::vector<ap::File> files = {
      {"sw.js", "self.addEventListener('fetch', () => {});"},
      {"assets/b.js", js},
      {"index.html", "<!doctype html><title>Tessaryn</title>"},
      {"assets/a.js", js},  // same bytes as b.js
      {"sounds/ring.mp3", binary},
      {"empty.txt", ""},
      {"dashboard.html", "<!doctype html><title>Tessaryn</title>"},  // same as index.html
  };
  // Bodies of the seven files are deduplicated before storing.
  auto pack = ap::build(files, 5);
  ASSERT_TRUE(pack) << pack.error();

  std::vector<std::string> paths;
  for (const auto& [path, body] : pack->entries) paths.push_back(path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"assets/a.js", "assets/b.js", "dashboard.html", "empty.txt",
                                      "index.html", "sounds/ring.mp3", "sw.js"}));
  // Seven entries where a.js equals b.js and dashboard.html equals index.html give 7 − 2 = 5
  // stored bodies.
  EXPECT_EQ(pack->bodies.size(), 5u);  // two pairs share a body

  auto view = pack->view();
  const auto* a = ap::find(view, "assets/a.js");
  const auto* b = ap::find(view, "assets/b.js");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, b->body);
  // 20000 repeated bytes shrinking below 200 shows that the stored body is compressed.
  EXPECT_LT(view.bodies[a->body].size, 200u);  // stored compressed
  EXPECT_EQ(ap::find(view, "dashboard.html")->body, ap::find(view, "index.html")->body);

  // Every original file round-trips through find and decompress, including the empty file and the
  // incompressible one.
  for (const auto& [path, bytes] : files) {
    const auto* e = ap::find(view, path);
    ASSERT_NE(e, nullptr) << path;
    auto body = ap::decompress(view, e->body);
    ASSERT_TRUE(body) << path;
    EXPECT_EQ(*body, bytes) << path;
  }
  // find matches only whole, exact, case-sensitive paths: a prefix, a directory name, a leading or
  // trailing slash all miss.
  for (std::string_view missing :
       {"", "assets", "assets/", "assets/a.j", "index.html/", "Index.html", "/index.html", "zzz"}) {
    EXPECT_EQ(ap::find(view, missing), nullptr) << missing;
  }

  // Duplicate paths and absolute paths make build fail.
  EXPECT_FALSE(ap::build({{"a", "1"}, {"a", "2"}}));
  EXPECT_FALSE(ap::build({{"/abs", "1"}}));
}

TEST(AssetPack, DamagedTablesAreErrorsNotCrashes) {
  auto pack = ap::build({{"a.txt", random_bytes(1000, 3)}}, 5);
  ASSERT_TRUE(pack);
  auto body = pack->bodies[0];
  struct Case {
    const char* what;
    ap::Body body;
  };
  // Each case alters the only body's offset, stored size or raw size by one. Decompressing must
  // report an error rather than read past the blob or return wrong bytes.
  const std::vector<Case> cases = {
      {"truncated stream", {body.offset, body.size - 1, body.raw_size}},
      {"wrong decompressed size", {body.offset, body.size, body.raw_size + 1}},
      {"short decompressed size", {body.offset, body.size, body.raw_size - 1}},
      {"outside the blob", {body.offset, body.size + 1, body.raw_size}},
  };
  for (const auto& c : cases) {
    std::vector<ap::Body> bodies = {c.body};
    EXPECT_FALSE(ap::decompress({pack->blob, bodies, pack->entry_views}, 0)) << c.what;
  }
  // Index 1 is past the single body.
  EXPECT_FALSE(ap::decompress(pack->view(), 1));
}

TEST(AssetPack, RenderedSourceHoldsTheBytesExactly) {
  // Bytes that need escaping in a C++ literal: quotes, backslashes, "?" (trigraphs),
  // control bytes and an escape followed by digits.
  std::string tricky = "\"\\?\?=\n\t\0011234\xff\x80 end";
  // The path and body are built from quotes, "?" and control bytes.
  auto pack = ap::build({{"q\"uote?.txt", tricky}}, 0);
  ASSERT_TRUE(pack);
  std::string src = ap::render_source(*pack);
  EXPECT_NE(src.find("namespace tessaryn::asset_pack::embedded"), std::string::npos);
  EXPECT_NE(src.find("kEntryCount = 1;"), std::string::npos);
  // The path literal: 11 bytes, with the quote and question mark escaped.
  EXPECT_NE(src.find("std::string_view(\"q\\042uote\\077.txt\", 11)"), std::string::npos);
  // No raw control byte may leak into the source.
  for (char c : src) {
    auto u = static_cast<unsigned char>(c);
    // Only newline and printable ASCII from 0x20 to 0x7E may appear in the rendered text.
    EXPECT_TRUE(c == '\n' || (u >= 0x20 && u < 0x7F)) << int(u);
  }
}

TEST(AssetPack, MediaTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html"},
      {"assets/index-abc.js", "text/javascript"},
      {"assets/pdf.worker-1.mjs", "text/javascript"},
      {"assets/index-1.css", "text/css"},
      {"logo.svg", "image/svg+xml"},
      {"a/b/c.PNG", "image/png"},
      {"photo.jpg", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"favicon.ico", "image/x-icon"},
      {"sounds/ring.mp3", "audio/mpeg"},
      {"manifest.json", "application/json"},
      {"app.webmanifest", "application/manifest+json"},
      {"engine.wasm", "application/wasm"},
      {"font.woff2", "font/woff2"},
      {"font.woff", "font/woff"},
      {"robots.txt", "text/plain"},
      {"README", "application/octet-stream"},
      {".htaccess", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  // Only the last extension counts and case is ignored, so c.PNG is image/png and tar.gz is
  // unknown. No extension, a leading-dot name or a dot in a folder name gives
  // application/octet-stream.
  for (const auto& [path, type] : cases) EXPECT_EQ(ap::media_type_for(path), type) << path;
}

TEST(AssetPack, CollectDirWalksNestedFolders) {
  namespace fs = std::filesystem;
  // The process id keeps concurrent test runs from sharing a folder.
  auto root = fs::temp_directory_path() / ("tessaryn-assets-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "assets" / "deep");
  std::ofstream(root / "index.html") << "<html>";
  std::ofstream(root / "assets" / "deep" / "x.js") << "x";
  fs::create_symlink(root / "index.html", root / "alias.html");
  auto files = ap::collect_dir(root);
  fs::remove_all(root);
  ASSERT_TRUE(files) << files.error();
  std::map<std::string, std::string> got(files->begin(), files->end());
  // Paths are relative with "/" separators, nested folders are walked, and the symlink is read
  // through to its target's contents.
  EXPECT_EQ(got,
            (std::map<std::string, std::string>{
                {"alias.html", "<html>"}, {"assets/deep/x.js", "x"}, {"index.html", "<html>"}}));
  // The root was removed above, so collecting it must fail.
  EXPECT_FALSE(ap::collect_dir(root));
}

// The set the build embedded from out/: whatever the interface holds, it has an entry
// page and its entry module, and every file it names is served.
TEST(EmbeddedAssets, ServeTheBuiltInterface) {
  auto index = load_asset("index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html");
  EXPECT_NE(index->body.find("<title>Tessaryn</title>"), std::string::npos);
  EXPECT_NE(index->body.find("id=\"root\""), std::string::npos);

  // An empty path serves the entry page.
  auto root = load_asset("");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->body, index->body);

  // Each script and stylesheet the page references is in the set with its media type.
  size_t pos = 0;
  int found = 0;
  while ((pos = index->body.find("./assets/", pos)) != std::string::npos) {
    auto end = index->body.find('"', pos);
    ASSERT_NE(end, std::string::npos);
    // pos + 2 drops the leading "./", so ./assets/x.js" yields "assets/x.js".
    std::string path = index->body.substr(pos + 2, end - pos - 2);
    auto asset = load_asset(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_FALSE(asset->body.empty()) << path;
    EXPECT_EQ(asset->mime, path.ends_with(".css") ? "text/css" : "text/javascript") << path;
    ++found;
    pos = end;
  }
  EXPECT_GE(found, 2);

  // A leading slash, a query string, a folder, ".." segments and a lone "%" are all refused.
  for (std::string_view missing : {"missing.html", "/index.html", "index.html?window=secondary",
                                   "assets", "../index.html", "assets/../index.html", "%"}) {
    EXPECT_FALSE(load_asset(missing)) << missing;
  }
  // A percent-encoded name resolves to the same file.
  auto encoded = load_asset("index%2Ehtml");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->body, index->body);
}

}  // namespace
}  // namespace tessaryn
