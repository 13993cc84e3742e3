// Self-installation into a temporary home, and the legacy-file migration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/fs_util.h"
#include "lib/application_icon.h"
#include "lib/data_dir.h"
#include "lib/desktop_entry.h"
#include "lib/self_install.h"

namespace tessaryn {
namespace {
namespace fs = std::filesystem;

// Masking with 07777 keeps only the permission, setuid, setgid and sticky bits, so the result
// compares directly against values like 0755.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A missing or unreadable file reads as "<missing>", so a failed comparison shows the absence
// instead of an empty string.
std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }

// Creates any missing parent folders first so a fixture can be placed at a deep path in one call;
// the stream is a temporary, so it is flushed and closed before return.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Each test gets a fresh folder under /tmp holding a fake home and a fake AppImage containing
// "first build", removed again in TearDown.
class SelfInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaryn-install-XXXXXX";
    // mkdtemp rewrites the XXXXXX suffix in place, which is why the template is a writable array
    // rather than a string literal.
    root_ = mkdtemp(tmpl);
    home_ = root_ / "home";
    fs::create_directories(home_);
    exe_ = root_ / "images" / "Tessaryn-1.1.13.AppImage";
    put(exe_, "first build");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Where integrate_with is expected to place the main installed copy, the desktop entry and the
  // launcher scripts under the fake home.
  fs::path installed() const { return home_ / ".local/share/tessaryn/tessaryn-desktop"; }
  fs::path entry() const { return home_ / ".local/share/applications/tessaryn.desktop"; }
  fs::path launcher(const char* name) const { return home_ / ".local/bin" / name; }

  fs::path root_, home_, exe_;
};

TEST_F(SelfInstall, ForcedInstallWritesEveryFile) {
  // forced is true, so every file is written even where one exists; the returned value is the path
  // of the installed copy.
  auto r = integrate_with(home_, exe_, /*forced=*/true);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, installed());

  const fs::path dir = home_ / ".local/share/tessaryn";
  // The image is copied under three names, each byte-identical to the source and executable.
  for (const char* name : {"tessaryn-desktop", "Tessaryn", "Tessaryn.AppImage"}) {
    EXPECT_EQ(slurp(dir / name), "first build") << name;
    EXPECT_EQ(mode_of(dir / name), 0755u) << name;
  }
  for (const char* name : {"tessaryn-app", "tessaryn-desktop"}) {
    const std::string script = slurp(launcher(name));
    // 77 is the exact length of the two-line script below: 20 bytes for the shebang line plus 57
    // for the exec line.
    EXPECT_EQ(script.size(), 77u);
    EXPECT_EQ(
        script,
        "#!/usr/bin/env bash\nexec \"$HOME/.local/share/tessaryn/tessaryn-desktop\" \"$@\"\n");
    EXPECT_EQ(mode_of(launcher(name)), 0755u);
  }
  for (const fs::path& icon : {home_ / ".local/share/icons/hicolor/512x512/apps/tessaryn.png",
                               home_ / ".local/share/icons/tessaryn.png"}) {
    EXPECT_EQ(slurp(icon), application_icon_png());
  }
  // The Exec line points at the tessaryn-app launcher inside the given home, so the entry text
  // depends on the home passed to integrate_with.
  const std::string expected_entry =
      "[Desktop Entry]\nVersion=1.0\nType=Application\nName=Tessaryn\n"
      "GenericName=Tessaryn Business Operating System\n"
      "Comment=Tessaryn Desktop Workspace (CRM, Telephony, Builder, Workflows)\n"
      "Exec=" +
      (home_ / ".local/bin/tessaryn-app").string() +
      " %U\n"
      "Icon=tessaryn\nTerminal=false\nCategories=Development;Office;Utility;\n"
      "StartupNotify=true\nStartupWMClass=tessaryn-desktop\nMimeType=x-scheme-handler/tessaryn;\n";
  EXPECT_EQ(slurp(entry()), expected_entry);
  EXPECT_EQ(mode_of(entry()), 0755u);
  // No staging file is left behind.
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// After the 8-byte PNG signature, the IHDR chunk stores width at offset 16 and height at 20 as
// big-endian 32-bit values, followed by bit depth and color type; 33 bytes covers the signature
// and the whole IHDR chunk.
TEST_F(SelfInstall, IconIsA256PixelRgbaPng) {
  const std::string_view icon = application_icon_png();
  ASSERT_GT(icon.size(), 33u);
  EXPECT_EQ(icon.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // Assembles four bytes most significant first; casting each through uint8_t stops a signed char
  // above 0x7f from sign-extending into the higher bits.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(icon[at])) << 24) | (uint32_t(uint8_t(icon[at + 1])) << 16) |
           (uint32_t(uint8_t(icon[at + 2])) << 8) | uint32_t(uint8_t(icon[at + 3]));
  };
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
  EXPECT_EQ(icon[24], 8);  // bit depth
  EXPECT_EQ(icon[25], 6);  // RGBA
}

// A non-forced run keeps files the user changed and only recreates the ones that are missing.
TEST_F(SelfInstall, QuietStartKeepsUserFilesAndRestoresMissingOnes) {
  ASSERT_TRUE(integrate_with(home_, exe_, true));
  put(entry(), "[Desktop Entry]\nName=Edited by the user\n");
  fs::remove(launcher("tessaryn-app"));
  put(launcher("tessaryn-desktop"), "custom");

  // Quiet start: the edited entry and the custom launcher stay as they are, while the deleted
  // tessaryn-app launcher is written back at its usual 77 bytes.
  ASSERT_TRUE(integrate_with(home_, exe_, false));
  EXPECT_EQ(slurp(entry()), "[Desktop Entry]\nName=Edited by the user\n");
  EXPECT_EQ(slurp(launcher("tessaryn-app")).size(), 77u);
  EXPECT_EQ(slurp(launcher("tessaryn-desktop")), "custom");

  // --install rewrites everything, the edited entry included.
  ASSERT_TRUE(integrate_with(home_, exe_, true));
  EXPECT_NE(slurp(entry()).find("Name=Tessaryn\n"), std::string::npos);
  EXPECT_EQ(slurp(launcher("tessaryn-desktop")).size(), 77u);
}

// When the running executable is the installed copy or either of its two siblings, a quiet start
// rewrites nothing; changed content in the original image is copied over the installed files.
TEST_F(SelfInstall, RunningTheInstalledCopyCopiesNothingANewImageReplacesIt) {
  ASSERT_TRUE(integrate_with(home_, exe_, true));
  // Mark the copies so a rewrite would show.
  const fs::path copy1 = home_ / ".local/share/tessaryn/Tessaryn";
  // Overwriting one copy with a marker makes any later rewrite of that file visible.
  put(copy1, "marker");
  for (const fs::path& running :
       {installed(), copy1, installed().parent_path() / "Tessaryn.AppImage"}) {
    ASSERT_TRUE(integrate_with(home_, running, false));
    EXPECT_EQ(slurp(copy1), "marker") << running;
  }

  // Only the content changes, not the path, and that is enough for the next quiet start to replace
  // the installed copies.
  put(exe_, "second build");
  ASSERT_TRUE(integrate_with(home_, exe_, false));
  EXPECT_EQ(slurp(installed()), "second build");
  EXPECT_EQ(slurp(copy1), "second build");
}

// Executables under target/debug or target/release, or in a folder holding CMakeCache.txt, count
// as development builds: a quiet start returns the executable's own path and creates nothing under
// the home.
TEST_F(SelfInstall, DevelopmentBuildsInstallNothingUnlessForced) {
  const fs::path markers[] = {
      root_ / "src/target/debug/tessaryn-desktop",
      root_ / "src/target/release/deps/tessaryn-desktop",
      root_ / "build/tessaryn-desktop",  // a CMake build folder
  };
  put(root_ / "build/CMakeCache.txt", "");
  for (const auto& exe : markers) {
    put(exe, "dev");
    auto r = integrate_with(home_, exe, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, exe);
    EXPECT_FALSE(fs::exists(home_ / ".local")) << exe;
  }
  // Forcing overrides the development-build check and installs the "dev" image.
  auto forced = integrate_with(home_, markers[0], true);
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(slurp(installed()), "dev");
}

// A plain file at .local makes folder creation fail, and the OS message comes back as the error
// result.
TEST_F(SelfInstall, UncreatableFolderIsTheOnlyLateError) {
  put(home_ / ".local", "a file where a folder should be");
  auto r = integrate_with(home_, exe_, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

// --- legacy migration (runs in this single-threaded test process, so setenv is safe) ---

class Migration : public SelfInstall {
 protected:
  // HOME points at the fake home, and XDG_DATA_HOME and USERPROFILE are cleared, so the data
  // folder resolves to home/.local/share/com.tessaryn.app.
  void SetUp() override {
    SelfInstall::SetUp();
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("USERPROFILE");
    data_ = home_ / ".local/share/com.tessaryn.app";
  }
  // prepare_data_dir reports each migrated file on standard output, so the output is captured and
  // returned for comparison.
  std::string run() {
    ::testing::internal::CaptureStdout();
    prepare_data_dir();
    return ::testing::internal::GetCapturedStdout();
  }
  fs::path data_;
};

// tokens.dat exists in two legacy folders and the one under Library wins. gateway_port.json comes
// from the only folder holding it. gateway_key.dat already exists in the data folder and keeps its
// value, with no message printed for it.
TEST_F(Migration, FirstLegacyFolderWinsAndExistingFilesStay) {
  put(home_ / "Library/Application Support/Tessaryn/tokens.dat", "from mac");
  put(home_ / ".config/Tessaryn/tokens.dat", "from config");
  put(home_ / ".config/tessaryn-desktop/gateway_port.json", "8700");
  put(data_ / "gateway_key.dat", "current");
  put(home_ / "AppData/Roaming/Tessaryn/gateway_key.dat", "legacy key");

  const std::string out = run();
  EXPECT_EQ(slurp(data_ / "tokens.dat"), "from mac");
  EXPECT_EQ(slurp(data_ / "gateway_port.json"), "8700");
  EXPECT_EQ(slurp(data_ / "gateway_key.dat"), "current");
  // Migrated files must end up readable and writable by the owner only.
  EXPECT_EQ(mode_of(data_ / "tokens.dat"), 0600u);
  EXPECT_EQ(
      out,
      "[Migration] Successfully migrated tokens.dat to the application data directory\n"
      "[Migration] Successfully migrated gateway_port.json to the application data directory\n");
  // A second run finds every file already present, so it copies nothing.
  EXPECT_EQ(run(), "");  // nothing left to copy: nothing printed
}

// With HOME unset, legacy folders are looked up under USERPROFILE, and an absolute XDG_DATA_HOME
// decides where the data folder is created.
TEST_F(Migration, UserProfileFallbackAndXdgDataHome) {
  const fs::path profile = root_ / "profile";
  put(profile / "AppData/Roaming/tessaryn-desktop/gateway_port.json", "9001");
  unsetenv("HOME");
  setenv("USERPROFILE", profile.c_str(), 1);
  const fs::path xdg = root_ / "xdg";
  setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  run();
  EXPECT_EQ(slurp(xdg / "com.tessaryn.app/gateway_port.json"), "9001");
  unsetenv("XDG_DATA_HOME");
}

// A relative XDG_DATA_HOME is ignored, and the data folder is created under HOME instead.
TEST_F(Migration, RelativeXdgDataHomeFallsBackToHome) {
  setenv("XDG_DATA_HOME", "relative/data", 1);
  run();
  EXPECT_TRUE(fs::is_directory(data_));
  unsetenv("XDG_DATA_HOME");
}

// A legacy path that is a plain file yields no files, so lookup moves on to the next legacy
// folder.
TEST_F(Migration, LegacyFolderThatIsAPlainFileCopiesNothing) {
  put(home_ / "Library/Application Support/Tessaryn", "not a folder");
  put(home_ / ".config/Tessaryn/tokens.dat", "later folder");
  run();
  // The plain file counts as the first folder, holds nothing; the later folder still wins.
  EXPECT_EQ(slurp(data_ / "tokens.dat"), "later folder");
}

}  // namespace
}  // namespace tessaryn
