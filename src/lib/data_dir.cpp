#include "lib/data_dir.h"

#include <cstdio>
#include <system_error>

#include "core/env.h"
#include "core/fs_util.h"

namespace tessaryn {
namespace fs = std::filesystem;

namespace {

// Folders where earlier releases kept credentials, in the order they are examined.
constexpr const char* kLegacyDirs[][3] = {
    {"Library", "Application Support", "Tessaryn"},
    {"Library", "Application Support", "tessaryn-desktop"},
    {"AppData", "Roaming", "Tessaryn"},
    {"AppData", "Roaming", "tessaryn-desktop"},
    {".config", "Tessaryn", nullptr},
    {".config", "tessaryn-desktop", nullptr},
};
constexpr const char* kLegacyFiles[] = {"tokens.dat", "gateway_key.dat", "gateway_port.json"};

}  // namespace

void prepare_data_dir() {
  auto data_dir = app_data_dir();
  if (!data_dir) return;
  std::error_code ec;
  fs::create_directories(*data_dir, ec);

  auto home = home_or_userprofile();
  if (!home) return;

  for (const auto& parts : kLegacyDirs) {
    fs::path dir = *home;
    for (const char* part : parts) {
      if (part != nullptr) dir /= part;
    }
    if (!fs::exists(dir, ec)) continue;
    for (const char* name : kLegacyFiles) {
      const fs::path source = dir / name;
      const fs::path destination = *data_dir / name;
      if (!fs::exists(source, ec) || fs::exists(destination, ec)) continue;
      // The files hold credentials: the copy is owner-only and appears whole or not at
      // all, so an interrupted start never leaves a truncated copy that would then block
      // the migration for good.
      auto bytes = read_file(source);
      if (!bytes) continue;
      if (!write_file_atomic(destination, *bytes, 0600, false)) continue;
      std::printf("[Migration] Successfully migrated %s to the application data directory\n", name);
      std::fflush(stdout);
    }
  }
}

}  // namespace tessaryn
