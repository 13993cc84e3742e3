/*
 * Fetches the release manifest and the update package over libcurl, checks them and installs the
 * package over the running program. A `Transfer` is the state shared between `http_get` and
 * libcurl's callbacks: the manifest body goes into memory and the package is streamed into a
 * descriptor, both held under a byte cap. `check()` caches the fetched manifest under the mutex,
 * but only once its trusted comment verifies and signs a newer version. `download_and_install()`
 * takes that cached manifest, or fetches one when none is cached, and checks it again. It then
 * downloads into a hidden temporary file beside the target, verifies the file and renames it over
 * the target.
 */
#include "updater/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/curl_global.h"
#include "core/fd.h"
#include "core/io_error.h"
#include "core/strings.h"
#include "updater/signature.h"

namespace tessaryn {

namespace fs = std::filesystem;

namespace {

std::string sys_error(const std::string& what) { return what + ": " + last_os_error(); }

// Deleter that lets `CurlPtr` clean up the easy handle on every return path of `http_get`.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;

// The scheme and host of an absolute URL ("" when it has none).
std::pair<std::string, std::string> scheme_and_host(std::string_view url) {
  size_t colon = url.find("://");
  // With no "://" both parts are empty, which `allowed_scheme` refuses.
  if (colon == std::string_view::npos) return {};
  std::string scheme = ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host;
  if (rest.starts_with("[")) {
    // An unclosed '[' makes `find` return npos, and npos + 1 wraps to 0. The host is then empty
    // and gets refused.
    host = std::string(rest.substr(0, rest.find(']') + 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  return {scheme, ascii_lower(host)};
}

// https anywhere; plain http only to a loopback address and only where allowed.
Result<std::string> allowed_scheme(std::string_view url, bool allow_loopback_http) {
  auto [scheme, host] = scheme_and_host(url);
  // The scheme returned here becomes the only protocol libcurl may use for this transfer.
  if (scheme == "https" && !host.empty()) return scheme;
  // The host is compared after lowercasing. An IPv6 loopback host only matches with its brackets,
  // as `scheme_and_host` keeps them.
  if (scheme == "http" && allow_loopback_http &&
      (host == "127.0.0.1" || host == "localhost" || host == "[::1]")) {
    return scheme;
  }
  return fail("The update address must be an https:// URL: " + std::string(url));
}

// Exactly one sink is used: `memory` when it is set, else `fd`. libcurl only sees a failed write
// callback, so `too_large` and `write_failed` tell `http_get` which of the two caused it.
struct Transfer {
  // Body into memory (manifest) or into a file descriptor (package).
  std::string* memory = nullptr;
  int fd = -1;
  uint64_t cap = 0;
  uint64_t received = 0;
  bool too_large = false;
  bool write_failed = false;
  std::string write_error;
  CURL* curl = nullptr;
  const UpdateProgress* progress = nullptr;
  uint64_t last_reported = 0;
  std::chrono::steady_clock::time_point last_report_time{};

  std::optional<uint64_t> total() const {
    curl_off_t length = -1;
    // A length that is unknown or that the call cannot give (-1) turns into no total, so progress
    // then reports counts only.
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return {};
    if (length < 0) return {};
    return static_cast<uint64_t>(length);
  }

  // Throttle: a final report always goes out. Otherwise a report needs new bytes, and also either
  // 256 KiB (262144 bytes) since the last report or 100 ms since it. Example: 100 KiB arriving 50
  // ms after a report is held back; the same after 120 ms is reported.
  void report(bool final) {
    // No progress pointer, or an empty function, means no reports at all.
    if (!progress || !*progress) return;
    if (!final && received == last_reported) return;
    auto now = std::chrono::steady_clock::now();
    if (!final && received - last_reported < (256u << 10) &&
        now - last_report_time < std::chrono::milliseconds(100)) {
      return;
    }
    last_reported = received;
    last_report_time = now;
    (*progress)(received, total());
  }

  // Any return value other than `bytes` makes libcurl abort the transfer. The cap is checked
  // before anything is stored. Example: with a cap of 1048576, received 1048000 and a 1000-byte
  // chunk gives 1049000, which is too large, so nothing of that chunk is kept.
  static size_t on_data(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t bytes = size * n;
    if (t->received + bytes > t->cap) {
      t->too_large = true;
      return 0;
    }
    if (t->memory) {
      t->memory->append(data, bytes);
    } else {
      size_t done = 0;
      // Loops over short writes and retries writes interrupted by a signal (EINTR), so the whole
      // chunk reaches the file or the call fails.
      while (done < bytes) {
        ssize_t w = ::write(t->fd, data + done, bytes - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          t->write_failed = true;
          t->write_error = sys_error("Cannot write the update");
          return 0;
        }
        done += static_cast<size_t>(w);
      }
    }
    // Counts only bytes that are fully stored; the error text for an early end reports this
    // number.
    t->received += bytes;
    t->report(false);
    return bytes;
  }

  // libcurl calls this several times a second, also while no data comes: what arrived
  // right before a stall is reported then instead of being held back by the throttle.
  static int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    static_cast<Transfer*>(user)->report(false);
    return 0;
  }
};

// Runs one GET; answers the HTTP status.
Result<long> http_get(const UpdaterSettings& s, const std::string& url, Transfer& t,
                      bool is_package) {
  // An address that is not allowed is refused before any libcurl handle is created.
  auto scheme = allowed_scheme(url, s.allow_loopback_http);
  if (!scheme) return fail(scheme.error());
  curl_global_once();
  CurlPtr curl(curl_easy_init());
  if (!curl) return fail("Cannot start an HTTP transfer");
  CURL* c = curl.get();
  t.curl = c;
  // libcurl writes its own message here on failure. The buffer must live until `curl_easy_perform`
  // returns.
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals. This matters because these calls run on a worker thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Limits libcurl to the one scheme checked above, so an allowed loopback http address cannot
  // switch to another protocol.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme->c_str());
  // Plain http follows no redirects: a 3xx comes back as the status and the callers refuse it
  // because it is not 200.
  if (*scheme == "https") {
    // Redirects stay on https (a storage host may send us to its CDN).
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  // libcurl copies string options, so the temporary user-agent string may end right after this
  // call.
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("Tessaryn/" + s.current_version).c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(s.connect_timeout.count()));
  // A package has no overall time limit, only the stall rule: under 1 byte/s for `stall_timeout`
  // seconds aborts it. The manifest has a hard total timeout instead.
  if (is_package) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.stall_timeout.count()));
  } else {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(s.manifest_timeout.count()));
  }
  // Lets libcurl refuse up front when the server announces a larger length. `on_data` still
  // enforces the cap when no length is given.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.cap));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // NOPROGRESS must be 0, or libcurl never calls the progress callback.
  if (t.progress) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_tick);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // Read even when the transfer failed; it stays 0 when no response arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const char* what = is_package ? "the update package" : "the update manifest";
  // Checked before the libcurl code, because an abort from `on_data` only shows up as a generic
  // write error. This order gives the cap breach and the disk failure their own messages.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(std::string("The server sent more than ") + std::to_string(t.cap) + " bytes for " +
                what);
  }
  if (t.write_failed) return fail(t.write_error);
  // The connection closed before the announced length arrived.
  if (rc == CURLE_PARTIAL_FILE) {
    return fail(std::string("The download of ") + what + " ended early (" +
                std::to_string(t.received) + " bytes received)");
  }
  if (rc != CURLE_OK) {
    return fail(std::string("Cannot fetch ") + what + ": " +
                (error[0] ? std::string(error) : std::string(curl_easy_strerror(rc))));
  }
  // The last count is delivered even if the throttle held it back.
  t.report(true);
  // Any HTTP status counts as success here; the callers decide what a status other than 200 means.
  return status;
}

// One dotted part of a version: numbers compare as numbers, anything else as text.
int compare_part(std::string_view a, std::string_view b) {
  // 18 digits or fewer always fit in an unsigned 64-bit value, so `stoull` cannot overflow. Longer
  // digit runs compare as text. Example: "10" is newer than "9", but "1a" and "1b" compare as
  // text.
  auto numeric = [](std::string_view s) {
    return !s.empty() && s.size() < 19 && s.find_first_not_of("0123456789") == s.npos;
  };
  if (numeric(a) && numeric(b)) {
    const auto x = std::stoull(std::string(a));
    const auto y = std::stoull(std::string(b));
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // Text comparison goes byte by byte, so "10" sorts before "9a".
  return a < b ? -1 : a > b ? 1 : 0;
}

// Walks both strings part by part until both are used up. Example: "1.10" against "1.9" compares 1
// with 1, then 10 with 9, and answers 1.
int compare_dotted(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    // Without a further '.', find gives npos, and the min turns that into the whole rest of the
    // string.
    const size_t i = std::min(a.find('.'), a.size());
    const size_t j = std::min(b.find('.'), b.size());
    const std::string_view pa = a.substr(0, i);
    const std::string_view pb = b.substr(0, j);
    // A missing part counts as 0: 1.2 and 1.2.0 are the same version.
    if (int c = compare_part(pa.empty() ? "0" : pa, pb.empty() ? "0" : pb); c != 0) return c;
    // Skips the part and its dot; the min stops at the end. An empty part, as in "1..2", counts as
    // 0.
    a.remove_prefix(std::min(i + 1, a.size()));
    b.remove_prefix(std::min(j + 1, b.size()));
  }
  return 0;
}

// The version the signature's trusted comment signs, once that comment verifies with the
// configured key; refused unless it is newer than the running version.
Result<std::string> signed_newer_version(const UpdaterSettings& s, const UpdatePackage& package) {
  // Parses and checks everything afresh on each call; both `check()` and `download_and_install()`
  // go through here.
  auto key = parse_update_public_key(s.public_key);
  if (!key) return fail(key.error());
  auto signature = parse_update_signature(package.signature);
  if (!signature) return fail(signature.error());
  if (auto ok = verify_trusted_comment(*key, *signature); !ok) return fail(ok.error());
  auto version = signed_update_version(*signature);
  if (!version) return fail(version.error());
  // An equal version is refused too, not only an older one.
  if (compare_versions(*version, s.current_version) <= 0) {
    return fail("The offered update is older than the running version");
  }
  return version;
}

}  // namespace

// Examples: "1.2.0-beta.1" against "1.2.0" gives -1, because only the first is a pre-release.
// "1.2.0-beta.2" against "1.2.0-beta.10" compares "beta" with "beta", then 2 with 10, and gives
// -1.
int compare_versions(std::string_view a, std::string_view b) {
  // "1.2.0-beta.1": the part after the first '-' marks a pre-release, which comes before
  // the release itself.
  const size_t da = std::min(a.find('-'), a.size());
  const size_t db = std::min(b.find('-'), b.size());
  if (int c = compare_dotted(a.substr(0, da), b.substr(0, db)); c != 0) return c;
  const bool pre_a = da < a.size();
  const bool pre_b = db < b.size();
  if (pre_a != pre_b) return pre_a ? -1 : 1;
  return pre_a ? compare_dotted(a.substr(da + 1), b.substr(db + 1)) : 0;
}

// Only `TESSARYN_UPDATE_ENDPOINT` turns on plain loopback http; the key variable replaces just the
// key. Empty variables are ignored.
UpdaterSettings updater_settings(std::string endpoint, std::string public_key,
                                 std::string current_version, bool automation_build) {
  UpdaterSettings s;
  s.endpoint = std::move(endpoint);
  s.public_key = std::move(public_key);
  s.current_version = std::move(current_version);
  if (automation_build) {
    if (const char* e = std::getenv("TESSARYN_UPDATE_ENDPOINT"); e && *e) {
      s.endpoint = e;
      s.allow_loopback_http = true;
    }
    if (const char* k = std::getenv("TESSARYN_UPDATE_PUBKEY"); k && *k) s.public_key = k;
  }
  return s;
}

Result<UpdatePackage> package_of_manifest(const Json& manifest) {
  // A missing or non-object `platforms` member leads to the same "no package" error. Empty `url`
  // or `signature` strings count as missing.
  if (!manifest.is_object()) return fail("The update manifest is not a JSON object");
  const Json* platforms = member(manifest, "platforms");
  const Json* entry =
      platforms && platforms->is_object() ? member(*platforms, kUpdatePlatform) : nullptr;
  if (!entry || !entry->is_object()) {
    return fail("The update manifest has no package for " + std::string(kUpdatePlatform));
  }
  auto url = string_member(*entry, "url");
  auto signature = string_member(*entry, "signature");
  if (!url || url->empty() || !signature || signature->empty()) {
    return fail("The update manifest's " + std::string(kUpdatePlatform) +
                " package lacks its url or signature");
  }
  return UpdatePackage{*url, *signature};
}

// When APPIMAGE is set but unusable, the result is an error, with no fallback to the installed
// copy. A relative path is refused. The installed copy qualifies only when it is the same file as
// `running_exe`; any filesystem error counts as not the same.
Result<fs::path> update_target(const char* appimage_env, const fs::path& running_exe,
                               const fs::path& home) {
  std::error_code ec;
  if (appimage_env && *appimage_env) {
    fs::path appimage(appimage_env);
    // A link is kept: the file it points to is the one replaced.
    if (appimage.is_absolute() && fs::is_regular_file(appimage, ec)) {
      fs::path real = fs::canonical(appimage, ec);
      if (!ec) return real;
    }
    return fail("Self-update is not available: APPIMAGE does not name a file (" +
                std::string(appimage_env) + ")");
  }
  if (!home.empty()) {
    const fs::path installed = home / ".local/share/tessaryn/tessaryn-desktop";
    if (fs::exists(installed, ec) && fs::equivalent(installed, running_exe, ec)) return installed;
  }
  return fail(
      "Self-update is not available for this installation: it runs neither from an AppImage "
      "nor from its installed copy");
}

// If the link cannot be read, `exe` stays empty and never matches the installed copy. An unset
// HOME skips that copy altogether.
Result<fs::path> update_target_of_this_process() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const char* home = std::getenv("HOME");
  return update_target(std::getenv("APPIMAGE"), exe, home ? fs::path(home) : fs::path());
}

Result<void> replace_file_atomically(const fs::path& staged, const fs::path& target) {
  // The target's mode, including the setuid, setgid and sticky bits (07777), is copied to the
  // staged file before it takes the target's place.
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail(sys_error("Cannot read " + target.string()));
  UniqueFd fd(::open(staged.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return fail(sys_error("Cannot open the staged update"));
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0)
    return fail(sys_error("Cannot set the update's mode"));
  // The data reaches the disk before the rename, so after a crash the target is either the old
  // file or the complete new one.
  if (::fsync(fd.get()) != 0) return fail(sys_error("Cannot write the update to disk"));
  fd.reset();
  // rename() replaces the target in one step only within one file system, which is why the staged
  // file lives in the target's folder.
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    return fail(sys_error("Cannot replace " + target.string()));
  }
  // Syncs the folder so the new entry persists. A failure here is ignored, as the replacement has
  // already happened.
  UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

// No update is an empty optional (HTTP 204). Any other status except 200 is an error. The body is
// checked for a package entry, but the whole JSON is returned.
Result<std::optional<Json>> Updater::fetch_manifest() {
  if (settings_.endpoint.empty()) return fail("No update endpoint is configured");
  std::string body;
  Transfer t;
  t.memory = &body;
  t.cap = settings_.max_manifest_bytes;
  auto status = http_get(settings_, settings_.endpoint, t, false);
  if (!status) return fail(status.error());
  if (*status == 204) return std::optional<Json>();
  if (*status != 200) {
    return fail("The update server answered HTTP " + std::to_string(*status));
  }
  auto manifest = parse_json(body);
  if (!manifest) return fail("The update manifest is not valid JSON: " + manifest.error());
  if (auto package = package_of_manifest(*manifest); !package) return fail(package.error());
  return std::optional<Json>(std::move(*manifest));
}

Result<Json> Updater::check() {
  auto manifest = fetch_manifest();
  // A failed fetch returns before the lock, so it leaves the earlier cached manifest in place.
  if (!manifest) return fail(manifest.error());
  std::lock_guard lock(mutex_);
  // A 204 stores an empty optional, which clears any manifest cached before.
  last_manifest_ = *manifest;
  if (!*manifest) return Json(nullptr);
  Json answer = **manifest;
  answer["current_version"] = settings_.current_version;
  // The version offered is the signed one, never the manifest's own field.
  auto package = package_of_manifest(answer);
  if (!package) return fail(package.error());
  auto version = signed_newer_version(settings_, *package);
  // The manifest is dropped when its signature fails, so `download_and_install` cannot pick up an
  // unverified manifest. The lock is still held at this point.
  if (!version) {
    last_manifest_.reset();
    return fail(version.error());
  }
  // Overwrites whatever `version` the manifest itself carried.
  answer["version"] = *version;
  return answer;
}

Result<void> Updater::download_and_install(const fs::path& target, const UpdateProgress& progress) {
  // A second concurrent call fails at once. The `Done` guard clears the flag on every return.
  if (installing_.exchange(true)) return fail("An update is already being installed");
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{installing_};

  std::optional<Json> manifest;
  {
    // Copies under the lock, so the lock is not held during the download.
    std::lock_guard lock(mutex_);
    manifest = last_manifest_;
  }
  if (!manifest) {
    auto fetched = fetch_manifest();
    if (!fetched) return fail(fetched.error());
    // A 204 at this point means there is nothing to install.
    if (!*fetched) return fail("There is no update to install");
    manifest = std::move(*fetched);
  }
  auto package = package_of_manifest(*manifest);
  if (!package) return fail(package.error());
  // The cached manifest passed this check in `check()`, but it is checked again here. The version
  // itself is not needed, only whether the check passes.
  if (auto version = signed_newer_version(settings_, *package); !version) {
    return fail(version.error());
  }
  // Key and signature are read before anything is downloaded.
  auto key = parse_update_public_key(settings_.public_key);
  if (!key) return fail(key.error());
  auto signature = parse_update_signature(package->signature);
  if (!signature) return fail(signature.error());

  // Example: a target of /opt/apps/tessaryn.AppImage gives
  // /opt/apps/.tessaryn.AppImage.update-XXXXXX. Staying in the same folder keeps the later rename
  // on one file system.
  std::string tmpl =
      (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  // mkostemp replaces the Xs in `tmpl` in place, so `staged` is read from it only after this call.
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0)
    return fail(sys_error("Cannot stage the update in " + target.parent_path().string()));
  const fs::path staged = tmpl;
  // Removes the staged file on every failed path. `keep` is set only once the rename has moved the
  // file onto the target. Declared after `staged`, so it is destroyed before the path it refers
  // to.
  struct Unlink {
    const fs::path& path;
    bool keep = false;
    ~Unlink() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{staged};

  Transfer t;
  t.fd = fd.get();
  t.cap = settings_.max_package_bytes;
  t.progress = &progress;
  auto status = http_get(settings_, package->url, t, true);
  if (!status) return fail(status.error());
  if (*status != 200) return fail("The update server answered HTTP " + std::to_string(*status));
  // Closed before verification; `replace_file_atomically` opens the file again itself.
  fd.reset();

  // The whole downloaded file is verified on disk before the rename, so unverified bytes never
  // reach the target.
  if (auto ok = verify_update_file(*key, *signature, staged); !ok) return fail(ok.error());
  if (auto ok = replace_file_atomically(staged, target); !ok) return fail(ok.error());
  cleanup.keep = true;
  return {};
}

}  // namespace tessaryn
