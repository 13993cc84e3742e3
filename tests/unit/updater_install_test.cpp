// The updater against a loopback HTTP server: the manifest check, a good install that
// keeps the file's mode, and refusals (tampered, another key, truncated, oversized, no
// package for this platform) that leave the installed file and its folder unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "loopback_http_server.h"
#include "updater/updater.h"
#include "updater_fixture.h"

namespace tessaryn {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Serves /updates.json and /package from what the test sets.
struct UpdateServer {
  // Guards every field below. The handler runs on the server's thread and holds the lock for the
  // whole response, including the 1500 ms pause.
  std::mutex mutex;
  // 204 sends a response with no body. Any other status sends the manifest as the body with the
  // reason phrase "OK", so a failing status can still be tested.
  int manifest_status = 200;
  std::string manifest;
  std::string package;
  std::optional<size_t> cut_package_at;    // announce the full length, send only this much
  std::optional<size_t> pause_package_at;  // stop for a while after this much of the body

  testing::LoopbackHttpServer server{
      [this](const testing::HttpRequest& req, testing::HttpConnection& c) {
        std::lock_guard lock(mutex);
        if (req.target == "/updates.json") {
          if (manifest_status == 204) {
            c.send("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
          } else {
            c.send(testing::http_response(manifest_status, "OK", manifest));
          }
        } else if (req.target == "/package") {
          std::string full = testing::http_response(200, "OK", package, "application/octet-stream");
          // full.size() - package.size() is the length of the headers, so the resize keeps them
          // plus the first *cut_package_at body bytes; with 5000 the client gets 5000 of 200016
          // bytes.
          if (cut_package_at) full.resize(full.size() - package.size() + *cut_package_at);
          if (pause_package_at) {
            // The headers plus pause_package_at body bytes; with 120000 the client has exactly
            // 120000 body bytes during the pause.
            const size_t split = full.size() - package.size() + *pause_package_at;
            c.send(std::string_view(full).substr(0, split));
            c.pause(std::chrono::milliseconds(1500));
            c.send(std::string_view(full).substr(split));
          } else {
            c.send(full);
          }
        } else {
          c.send(testing::http_response(404, "Not Found", "{}"));
        }
      }};
};

// Each test gets its own temporary folder holding two key pairs, an install folder whose only
// entry is the target with mode 0751, and the package file that gets signed.
class UpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The updater trusts only "release"; "other" signs the wrong-key case.
    keys.keygen("release");
    keys.keygen("other");
    install_dir = keys.dir / "apps";
    fs::create_directories(install_dir);
    target = install_dir / "Tessaryn.AppImage";
    write_text(target, "old application\n");
    ::chmod(target.c_str(), 0751);
    // The signature always covers these bytes; cases that serve other bytes set srv.package
    // afterwards.
    write_text(keys.dir / "package", new_package);
  }

  // Signs the package file with signer and publishes a manifest whose linux-x86_64 entry points at
  // /package with the base64 signature text. The default trusted comment, tab-separated, names
  // kSignedFile, from which the version 1.2.0 comes. package_bytes is what the server actually
  // sends.
  void serve(const std::string& signer, const std::string& package_bytes, bool legacy = false,
             const std::string& trusted = "timestamp:1764583200\tfile:" + kSignedFile + "\thashed",
             const std::string& manifest_version = "1.2.0") {
    const std::string signature = keys.sign(signer, keys.dir / "package", legacy, trusted);
    // The lock is taken only after minisign finishes, so the server mutex is not held while a
    // process runs.
    std::lock_guard lock(srv.mutex);
    Json m = {{"version", manifest_version},
              {"notes", "Faster search"},
              {"pub_date", "2026-12-01T10:00:00Z"},
              {"platforms",
               {{"linux-x86_64",
                 {{"url", srv.server.url("/package")}, {"signature", base64_encode(signature)}}}}}};
    srv.manifest = dump_json(m);
    srv.package = package_bytes;
  }

  // A fresh Updater for the loopback server that trusts "release" and runs 1.1.13.
  // allow_loopback_http permits the plain http URL. The default cap is 512 << 20 = 536870912
  // bytes.
  Updater updater(uint64_t cap = uint64_t{512} << 20) {
    UpdaterSettings s;
    s.endpoint = srv.server.url("/updates.json");
    s.public_key = keys.public_key_b64("release");
    s.current_version = "1.1.13";
    s.allow_loopback_http = true;
    s.max_package_bytes = cap;
    return Updater(s);
  }

  // The installed file and the folder are exactly as before.
  void expect_untouched() {
    EXPECT_EQ(read_text(target), "old application\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    // Counting entries catches a staged or temporary file left beside the target after a refusal.
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(install_dir)) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << "a staged file was left behind";
  }

  inline static const std::string kSignedFile = "tessaryn-1.2.0-x86_64.AppImage";
  testing::SigningDir keys;
  UpdateServer srv;
  fs::path install_dir;
  fs::path target;
  // 200000 'n' bytes plus the 16-byte line make 200016 bytes, more than both the 100000-byte cap
  // case and the 120000-byte pause point.
  const std::string new_package = std::string(200000, 'n') + "new application\n";
};

// The manifest claims 7.0.0, but the answer must carry the 1.2.0 taken from the signed file name.
// A 204 answer afterwards means no update, and check succeeds with null.
TEST_F(UpdaterInstall, CheckAnswersTheManifestWithTheRunningVersion) {
  // The manifest's own version field is not signed: the offer carries the signed one.
  serve("release", new_package, false, "timestamp:1764583200\tfile:" + kSignedFile + "\thashed",
        "7.0.0");
  auto answer = updater().check();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["version"], "1.2.0");
  EXPECT_EQ((*answer)["notes"], "Faster search");
  EXPECT_EQ((*answer)["current_version"], "1.1.13");
  EXPECT_TRUE((*answer)["platforms"]["linux-x86_64"].contains("signature"));

  srv.manifest_status = 204;
  auto none = updater().check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
}

TEST_F(UpdaterInstall, ManifestsWithoutAPackageOrOversizedAreRefused) {
  struct Case {
    const char* name;
    std::string manifest;
    int status;
    std::string error;
  };
  // "oversized" is 2 << 20 = 2097152 spaces between brackets. The nested case is about 200 KB:
  // 100000 '[' then 100000 ']'.
  const Case cases[] = {
      {"no linux package",
       R"({"version":"1.2.0","platforms":{"darwin-aarch64":{"url":"https://x/y","signature":"c2ln"}}})",
       200, "no package for linux-x86_64"},
      {"no platforms", R"({"version":"1.2.0"})", 200, "no package for linux-x86_64"},
      {"no signature", R"({"platforms":{"linux-x86_64":{"url":"https://x/y"}}})", 200,
       "lacks its url or signature"},
      {"not JSON", "<html>", 200, "not valid JSON"},
      {"server error", "{}", 500, "answered HTTP 500"},
      {"oversized", "[" + std::string(2 << 20, ' ') + "]", 200, "more than"},
      // 200 KB nested 100,000 deep, under the size cap: refused at the nesting limit
      // instead of overflowing the stack when the answer is written out.
      {"nested 100,000 deep",
       R"({"platforms":{"linux-x86_64":{"url":"https://x/y","signature":"c2ln"}},"x":)" +
           std::string(100000, '[') + std::string(100000, ']') + "}",
       200, "nested deeper than the limit of 256 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(srv.mutex);
      srv.manifest = c.manifest;
      srv.manifest_status = c.status;
    }
    // A new Updater is built for each call, so install cannot reuse the check's manifest; it
    // fetches and refuses the manifest again.
    auto answer = updater().check();
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    auto install = updater().download_and_install(target, {});
    ASSERT_FALSE(install);
    expect_untouched();
  }
}

// Covers both signature modes: legacy adds -l for a plain signature of the file, and the default
// is pre-hashed. The target is rewritten on each pass because the first pass replaces it.
TEST_F(UpdaterInstall, AGoodPackageReplacesTheFileKeepingItsMode) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "plain signature" : "pre-hashed signature");
    write_text(target, "old application\n");
    ::chmod(target.c_str(), 0751);
    serve("release", new_package, legacy);
    Updater u = updater();
    ASSERT_TRUE(u.check());
    // Each callback gives bytes so far and the total; the last entry must equal the full size for
    // both, and the bytes must never decrease.
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> progress;
    auto r = u.download_and_install(target, [&](uint64_t got, std::optional<uint64_t> total) {
      progress.emplace_back(got, total);
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(target), new_package);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, new_package.size());
    EXPECT_EQ(progress.back().second, new_package.size());
    for (size_t i = 1; i < progress.size(); ++i)
      EXPECT_LE(progress[i - 1].first, progress[i].first);
  }
}

// The server stalls after 120000 body bytes, so the callback must report exactly 120000 during the
// pause rather than only once more bytes arrive.
TEST_F(UpdaterInstall, WhatArrivedBeforeAStallIsReportedDuringIt) {
  serve("release", new_package);
  {
    std::lock_guard lock(srv.mutex);
    srv.pause_package_at = 120000;
  }
  std::vector<uint64_t> progress;
  auto r = updater().download_and_install(
      target, [&](uint64_t got, std::optional<uint64_t>) { progress.push_back(got); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(std::find(progress.begin(), progress.end(), 120000u), progress.end())
      << "the bytes before the stall were never reported";
  EXPECT_EQ(progress.back(), new_package.size());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

// Each case signs new_package, then overrides the served bytes, cut and cap. The tampered copy
// differs only at index 1000. A 5000-byte cut gives "ended early", and a 100000 cap is below the
// 200016 bytes.
TEST_F(UpdaterInstall, BadPackagesAreRefusedAndNothingChanges) {
  std::string tampered = new_package;
  tampered[1000] = 'X';
  struct Case {
    const char* name;
    std::string signer;
    std::string served;
    std::optional<size_t> cut;
    uint64_t cap;
    std::string error;
  };
  const Case cases[] = {
      {"one byte changed", "release", tampered, {}, uint64_t{512} << 20, "does not verify"},
      {"signed by another key",
       "other",
       new_package,
       {},
       uint64_t{512} << 20,
       "signed by another key"},
      {"truncated download", "release", new_package, 5000, uint64_t{512} << 20, "ended early"},
      {"oversized download", "release", new_package, {}, 100000, "more than 100000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.signer, new_package);
    {
      std::lock_guard lock(srv.mutex);
      srv.package = c.served;
      // Set on every case, nullopt for most, so one case's truncation does not carry into the
      // next.
      srv.cut_package_at = c.cut;
    }
    auto r = updater(c.cap).download_and_install(target, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    expect_untouched();
  }
}

// The version offered and installed is the one the trusted comment signs: a signature
// naming no package file, and a signed version not newer than the running 1.1.13, are
// refused by the check and by the install, whatever the manifest says.
TEST_F(UpdaterInstall, OnlyASignedNewerVersionIsOffered) {
  // Cases: a trusted comment without a tessaryn-<version>-x86_64.AppImage name is refused. 1.1.13
  // equals the running version and 1.1.2 is numerically older. 1.1.13-rc.1 is a pre-release of it,
  // so it is also older. 1.10.0 and 1.1.14-beta.2 are offered whatever the manifest's version
  // says.
  struct Case {
    std::string trusted;
    std::string manifest_version;
    std::string error;  // empty: offered
    std::string offered;
  };
  const std::string older = "The offered update is older than the running version";
  const std::string no_file = "names no package file tessaryn-{version}-x86_64.AppImage";
  const Case cases[] = {
      {"file:package version:9.0.0", "9.0.0", no_file, ""},
      {"timestamp:1\tfile:Tessaryn.AppImage\thashed", "9.0.0", no_file, ""},
      {"timestamp:1\thashed", "9.0.0", no_file, ""},
      {"file:tessaryn-1.1.13-x86_64.AppImage", "9.0.0", older, ""},
      {"file:tessaryn-1.1.2-x86_64.AppImage", "9.0.0", older, ""},
      {"file:tessaryn-1.0.0-x86_64.AppImage", "1.0.0", older, ""},
      {"file:tessaryn-1.1.13-rc.1-x86_64.AppImage", "9.0.0", older, ""},
      {"timestamp:1\tfile:tessaryn-1.10.0-x86_64.AppImage\thashed", "0.1.0", "", "1.10.0"},
      {"file:tessaryn-1.1.14-beta.2-x86_64.AppImage", "1.0.0", "", "1.1.14-beta.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trusted);
    serve("release", new_package, false, c.trusted, c.manifest_version);
    Updater u = updater();
    auto answer = u.check();
    if (!c.error.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
      // The install applies the same trusted-comment rules, with the same error, before touching
      // anything.
      auto install = u.download_and_install(target, {});
      ASSERT_FALSE(install);
      EXPECT_NE(install.error().find(c.error), std::string::npos) << install.error();
      expect_untouched();
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["version"], c.offered);
    }
  }
}

// compare_versions returns negative, zero or positive. Components compare numerically (1.9.9 <
// 1.10.0), and a missing component counts as 0 ("1.2" equals "1.2.0"). A pre-release ranks below
// its release, numeric pre-release parts compare as numbers (beta.2 < beta.10) and words compare
// as text (alpha < beta). Both argument orders are checked.
TEST(UpdaterVersions, Order) {
  const std::pair<const char*, const char*> older_newer[] = {
      {"1.1.13", "1.2.0"},
      {"1.9.9", "1.10.0"},
      {"1.2", "1.2.1"},
      {"1.2.0-beta.1", "1.2.0"},
      {"1.2.0-beta.2", "1.2.0-beta.10"},
      {"1.2.0-alpha", "1.2.0-beta"},
      {"0.9.0", "1.0.0-rc.1"},
  };
  for (const auto& [a, b] : older_newer) {
    EXPECT_LT(compare_versions(a, b), 0) << a << " < " << b;
    EXPECT_GT(compare_versions(b, a), 0) << b << " > " << a;
  }
  EXPECT_EQ(compare_versions("1.2", "1.2.0"), 0);
  EXPECT_EQ(compare_versions("1.1.13", "1.1.13"), 0);
}

// Plain http passes the scheme check only with allow_loopback_http and a loopback host. Another
// host, or a non-http scheme, is refused even with the flag. The last case passes the check and
// fails for another reason.
TEST(UpdaterSettings, PlainHttpOnlyToLoopbackInTestBuilds) {
  UpdaterSettings s;
  s.public_key = "x";
  s.current_version = "1.0.0";
  struct Case {
    const char* endpoint;
    bool allow_loopback_http;
    bool refused_by_scheme;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/updates.json", false, true},
      {"http://example.invalid/updates.json", true, true},
      {"ftp://127.0.0.1/updates.json", true, true},
      {"http://127.0.0.1:9/updates.json", true, false},  // allowed, then cannot connect
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    s.endpoint = c.endpoint;
    s.allow_loopback_http = c.allow_loopback_http;
    auto r = Updater(s).check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("must be an https:// URL") != std::string::npos, c.refused_by_scheme)
        << r.error();
  }
}

// update_target takes an APPIMAGE path or null, the running executable and the home folder. An
// APPIMAGE, even reached through a link, resolves to its canonical file. Without one, only the
// copy under home's .local/share/tessaryn is a target. A build-tree executable gets an error, and
// so does an APPIMAGE path that does not exist.
TEST(UpdaterTarget, TheAppImageOrTheInstalledCopyElseAClearError) {
  // Used only as a temporary folder that is removed when the test ends.
  testing::SigningDir tmp;
  const fs::path home = tmp.dir / "home";
  const fs::path installed = home / ".local/share/tessaryn/tessaryn-desktop";
  fs::create_directories(installed.parent_path());
  write_text(installed, "x");
  const fs::path appimage = tmp.dir / "Tessaryn.AppImage";
  write_text(appimage, "x");
  const fs::path build_exe = tmp.dir / "build/tessaryn-desktop";
  fs::create_directories(build_exe.parent_path());
  write_text(build_exe, "x");

  EXPECT_EQ(update_target(appimage.c_str(), build_exe, home).value_or(""), fs::canonical(appimage));
  // A link as APPIMAGE: the file it points to is replaced and the link stays.
  const fs::path link = tmp.dir / "bin/tessaryn";
  fs::create_directories(link.parent_path());
  fs::create_symlink(appimage, link);
  EXPECT_EQ(update_target(link.c_str(), build_exe, home).value_or(""), fs::canonical(appimage));
  EXPECT_EQ(update_target(nullptr, installed, home).value_or(""), installed);
  auto from_build = update_target(nullptr, build_exe, home);
  ASSERT_FALSE(from_build);
  EXPECT_NE(from_build.error().find("not available for this installation"), std::string::npos);
  EXPECT_FALSE(update_target((tmp.dir / "missing.AppImage").c_str(), installed, home));
}

}  // namespace
}  // namespace tessaryn
