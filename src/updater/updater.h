// Self-update: fetches the release manifest, downloads the package for this platform,
// verifies its signature against the configured key and replaces the running AppImage
// (or the installed copy) atomically. No GTK here; the host's updater plug-in runs these
// on a blocking thread and turns progress into events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace tessaryn {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct UpdaterSettings {
  std::string endpoint;
  std::string public_key;  // base64 of the key file's text
  std::string current_version;
  // Test builds with their own endpoint: plain http to a loopback address is accepted.
  bool allow_loopback_http = false;
  uint64_t max_manifest_bytes = 1 << 20;
  uint64_t max_package_bytes = uint64_t{512} << 20;
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds manifest_timeout{30};
  // A download that moves less than a byte per second for this long is abandoned.
  std::chrono::seconds stall_timeout{60};
};

// The configured endpoint and key; test builds take TESSARYN_UPDATE_ENDPOINT and
// TESSARYN_UPDATE_PUBKEY from the environment when set (`automation_build`).
UpdaterSettings updater_settings(std::string endpoint, std::string public_key,
                                 std::string current_version, bool automation_build);

// Orders versions such as 1.2.0, 1.10.0 and 1.2.0-beta.1: negative, zero or positive as
// `a` is older than, the same as or newer than `b`.
int compare_versions(std::string_view a, std::string_view b);

// The package entry of a manifest for this platform.
struct UpdatePackage {
  std::string url;
  std::string signature;  // base64 of the signature file's text
};
// Checks the manifest's shape: an object whose `platforms` member has an entry for
// this platform with `url` and `signature` strings.
Result<UpdatePackage> package_of_manifest(const Json& manifest);

// The file an update replaces: the AppImage named by APPIMAGE (the file a link there
// points to, so the link stays), else the installed copy
// when that is what runs; an error for any other installation (a build folder).
Result<std::filesystem::path> update_target(const char* appimage_env,
                                            const std::filesystem::path& running_exe,
                                            const std::filesystem::path& home);
// update_target() for this process.
Result<std::filesystem::path> update_target_of_this_process();

// Moves `staged` over `target` in one rename, giving it the target's permission bits,
// after syncing its contents; `staged` must be in the same folder.
Result<void> replace_file_atomically(const std::filesystem::path& staged,
                                     const std::filesystem::path& target);

using UpdateProgress = std::function<void(uint64_t received, std::optional<uint64_t> total)>;

class Updater {
 public:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

  // Blocking. The manifest as fetched plus `current_version`, with `version` the one its
  // signature's trusted comment signs, or null when the endpoint answers that there is
  // no update (HTTP 204). A signature naming no package file, or a signed version not
  // newer than the running one, is refused.
  Result<Json> check();
  // Blocking. Downloads the package of the last checked manifest (fetching it when none
  // was), verifies it and installs it over `target`. Nothing in place changes on failure.
  Result<void> download_and_install(const std::filesystem::path& target,
                                    const UpdateProgress& progress);

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Result<std::optional<Json>> fetch_manifest();

  UpdaterSettings settings_;
  std::mutex mutex_;
  std::optional<Json> last_manifest_;
  std::atomic<bool> installing_{false};
};

}  // namespace tessaryn
