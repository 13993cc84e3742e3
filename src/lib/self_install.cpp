/*
 * Installs the running executable into the user's home. integrate checks HOME and finds the
 * executable. integrate_with creates the folders, places the binary under three names, writes two
 * launchers, the icon in two places and a desktop entry, then refreshes the caches. Unforced runs
 * write only what is missing, except that the binary is replaced whenever the process runs from
 * another path; a development build is left alone unless forced.
 */
#include "lib/self_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/fs_util.h"
#include "core/io_error.h"
#include "core/process.h"
#include "core/utf8.h"
#include "lib/application_icon.h"
#include "lib/desktop_entry.h"
#include "lib/executable.h"

namespace tessaryn {
namespace fs = std::filesystem;

namespace {

// Markers of a binary that runs from a build tree, which must never install itself at
// start-up: the two conventional cargo-style output folders, and a CMake build folder
// (the executable sits next to a CMakeCache.txt, as ours does in build/).
bool is_development_build(const fs::path& exe) {
  const std::string text = exe.string();
  // These are plain substring tests on the path text, so "/home/u/proj/target/debug/app" matches.
  if (text.find("/target/debug/") != std::string::npos) return true;
  if (text.find("/target/release/deps/") != std::string::npos) return true;
  std::error_code ec;
  // An error while checking counts as no cache file.
  return fs::exists(exe.parent_path() / "CMakeCache.txt", ec);
}

bool write_bytes(const fs::path& path, std::string_view bytes) {
  // "w" truncates an existing file, and "e" is the glibc close-on-exec flag, so the descriptor is
  // not inherited by processes started meanwhile.
  FILE* f = std::fopen(path.c_str(), "wbe");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs even after a short write, and a failed close also fails the result, because
  // buffered bytes are only flushed there.
  ok = (std::fclose(f) == 0) && ok;
  return ok;
}

bool copy_bytes(const fs::path& from, const fs::path& to) {
  auto bytes = read_file(from);
  return bytes && write_bytes(to, *bytes);
}

void set_mode(const fs::path& path, mode_t mode) { ::chmod(path.c_str(), mode); }

void run_quietly(std::vector<std::string> argv) {
  ProcessSpec params;
  params.argv = std::move(argv);
  params.capture_stdout = false;
  params.capture_stderr = false;
  // A cache refresh never holds up start-up for long.
  params.timeout = std::chrono::seconds(30);
  (void)run_process(params);
}

}  // namespace

Result<fs::path> integrate(bool forced) {
  const char* home_raw = std::getenv("HOME");
  if (home_raw == nullptr) return fail("environment variable not found");
  if (!utf8_is_valid(home_raw)) {
    return fail("environment variable was not valid unicode: " + debug_quoted(home_raw));
  }
  auto exe = current_executable();
  if (!exe) return fail(exe.error());
  return integrate_with(fs::path(home_raw), *exe, forced);
}

Result<fs::path> integrate_with(const fs::path& home, const fs::path& exe, bool forced) {
  // In this case the running path is returned and nothing is created.
  if (!forced && is_development_build(exe)) return exe;

  const fs::path install_dir = home / ".local/share/tessaryn";
  const fs::path installed = install_dir / "tessaryn-desktop";
  const fs::path copy1 = install_dir / "Tessaryn";
  const fs::path copy2 = install_dir / "Tessaryn.AppImage";
  const fs::path launcher_dir = home / ".local/bin";
  const fs::path icon_dir = home / ".local/share/icons/hicolor/512x512/apps";
  const fs::path icon_root = home / ".local/share/icons";
  const fs::path apps_dir = home / ".local/share/applications";
  const fs::path desktop_entry = apps_dir / "tessaryn.desktop";

  // All folders exist before any file is written, and the first failure ends the call.
  for (const fs::path& dir : {install_dir, launcher_dir, icon_dir, icon_root, apps_dir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error_text(ec));
  }

  const bool running_installed = exe == installed || exe == copy1 || exe == copy2;
  // Running from any other path always replaces the installed binary. Running the installed copy
  // or one of its two aliases skips copying while the binary exists.
  if (forced || !path_exists(installed, Symlinks::Follow) || !running_installed) {
    // A staging name of this process's own, so two instances integrating at the same
    // moment never write into each other's copy.
    const fs::path staging =
        install_dir / (".tessaryn-desktop." + std::to_string(::getpid()) + ".tmp");
    // The rename replaces installed in one step within one folder, so it never appears
    // half-written. A failed copy or rename only removes the staging file.
    if (copy_bytes(exe, staging)) {
      set_mode(staging, 0755);
      std::error_code ec;
      fs::rename(staging, installed, ec);
      if (ec) fs::remove(staging, ec);
    } else {
      std::error_code ec;
      fs::remove(staging, ec);
    }
    if (path_exists(installed, Symlinks::Follow)) {
      // The aliases are copied from installed rather than exe, as plain overwrites.
      if (copy_bytes(installed, copy1)) set_mode(copy1, 0755);
      if (copy_bytes(installed, copy2)) set_mode(copy2, 0755);
    }
  }

  for (const char* name : {"tessaryn-app", "tessaryn-desktop"}) {
    const fs::path launcher = launcher_dir / name;
    if (forced || !path_exists(launcher, Symlinks::Follow)) {
      if (write_bytes(launcher, kLauncherScript)) set_mode(launcher, 0755);
    }
  }

  const std::string_view icon = application_icon_png();
  for (const fs::path& path : {icon_dir / "tessaryn.png", icon_root / "tessaryn.png"}) {
    if (forced || !path_exists(path, Symlinks::Follow)) write_bytes(path, icon);
  }

  if (forced || !path_exists(desktop_entry, Symlinks::Follow)) {
    // The entry starts the launcher script, which runs the installed binary through $HOME.
    const std::string command = utf8_lossy((launcher_dir / "tessaryn-app").string());
    if (write_bytes(desktop_entry, render_desktop_entry(command))) {
      set_mode(desktop_entry, 0755);
      // The caches are refreshed only when the entry was just written; each tool gets at most 30
      // seconds and its failure is ignored.
      run_quietly({"update-desktop-database", apps_dir.string()});
      run_quietly(
          {"gtk-update-icon-cache", "-f", "-t", (home / ".local/share/icons/hicolor").string()});
    }
  }

  // This path is answered whether or not this pass wrote the binary.
  return installed;
}

}  // namespace tessaryn
