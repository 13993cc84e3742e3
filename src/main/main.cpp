// Process entry: prepares the process, applies the web engine's environment defaults,
// runs the one-shot command-line paths (--install/--integrate, --appimage-extract, --mcp),
// and otherwise hands over to the application.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs_util.h"
#include "lib/app.h"
#include "lib/application_icon.h"
#include "lib/desktop_entry.h"
#include "lib/executable.h"
#include "lib/self_install.h"
#include "mcp/mcp.h"

namespace fs = std::filesystem;

namespace {

// Descriptors 0-2 must be valid before anything writes or a later open() takes their
// number; a closed one is reopened on /dev/null.
void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

// WebKitGTK 2.50 (Debian 12's engine) rejects JSC_useGigacage; earlier engines accept it.
constexpr bool engine_knows_gigacage_option(unsigned major, unsigned minor) {
  return major < 2 || (major == 2 && minor < 50);
}
static_assert(engine_knows_gigacage_option(2, 48) && !engine_knows_gigacage_option(2, 50));

// Read by the web engine at initialisation; a value the user set (even empty) stays.
void apply_environment_defaults() {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr) {
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  }
  // Engines from 2.50 on no longer know the option and print "invalid option" once per
  // engine process, so it is set only for older ones.
  if (std::getenv("JSC_useGigacage") == nullptr &&
      engine_knows_gigacage_option(webkit_get_major_version(), webkit_get_minor_version())) {
    ::setenv("JSC_useGigacage", "0", 0);
  }
}

int run_install() {
  auto installed = tessaryn::integrate(/*forced=*/true);
  if (installed) {
    std::printf("✅ Tessaryn Desktop installed to %s\n", installed->c_str());
    return 0;
  }
  std::fprintf(stderr, "❌ Failed to install Tessaryn Desktop: %s\n", installed.error().c_str());
  return 1;
}

bool write_file(const fs::path& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wbe");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return (std::fclose(f) == 0) && ok;
}

// Writes the tree a packaging tool expects from a self-extracting application image.
// Only a missing executable path is reported; every other failure is silent.
int run_extract() {
  auto exe = tessaryn::current_executable();
  if (!exe) {
    std::fprintf(stderr, "Failed to resolve executable: %s\n", exe.error().c_str());
    return 1;
  }
  const fs::path root = "squashfs-root";
  for (const char* dir :
       {"usr/bin", "usr/share/applications", "usr/share/icons/hicolor/512x512/apps"}) {
    std::error_code ec;
    fs::create_directories(root / dir, ec);
  }
  auto self = tessaryn::read_file(*exe);
  for (const char* copy : {"usr/bin/Tessaryn", "AppRun"}) {
    if (self) write_file(root / copy, *self);
    ::chmod((root / copy).c_str(), 0755);
  }
  const std::string_view icon = tessaryn::application_icon_png();
  for (const char* path : {"tessaryn.png", "Tessaryn.png", ".DirIcon",
                           "usr/share/icons/hicolor/512x512/apps/tessaryn.png"}) {
    write_file(root / path, icon);
  }
  const std::string entry = tessaryn::render_desktop_entry("Tessaryn");
  for (const char* path :
       {"Tessaryn.desktop", "tessaryn.desktop", "usr/share/applications/tessaryn.desktop"}) {
    write_file(root / path, entry);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_descriptors();
  ::signal(SIGPIPE, SIG_IGN);
  apply_environment_defaults();

  const tessaryn::LaunchFlags flags = tessaryn::parse_launch_flags(argc, argv);
  // The install flags win over extraction wherever each stands.
  if (flags.install) return run_install();
  if (flags.appimage_extract) return run_extract();
  // Speaks the Model Context Protocol on standard input/output and drives the running
  // instance through its command bus; no GTK, no window.
  if (flags.mcp) return tessaryn::mcp::run_stdio();
  tessaryn::run_application(flags);
}
