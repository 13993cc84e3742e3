/*
 * Decides which folders may serve as a vault and keeps later path work inside the opened root.
 * Paths are first collapsed lexically. vault_root_refusal then checks both the written path and
 * its landing path against the system folders and home's dot folders. VaultRoot::open runs that
 * check, opens the folder, and checks again on the descriptor's real path. relative maps interface
 * paths to root-relative ones. open_beneath and resolve hand those to openat2, anchored at fd_.
 */
#include "fs_bridge/vault_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/env.h"
#include "core/io_error.h"
#include "fs_bridge/fs_bridge.h"
#include "fs_bridge/internal.h"

namespace tessaryn::fs_bridge {
namespace {

// Drops empty and "." components; ".." stays (the kernel decides where it leads).
std::string collapse(std::string_view path) {
  std::string out = path.starts_with('/') ? "/" : "";
  size_t i = 0;
  // The `<=` makes the loop visit the text after the last slash. For example, "a//./b" yields the
  // parts "a", "", "." and "b", and collapses to "a/b"; "/x/" collapses to "/x".
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(i, slash - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() && !out.ends_with('/')) out += '/';
      out += part;
    }
    i = slash + 1;
  }
  return out;
}

// Whether `path` is `dir` or lies inside it (both collapsed, absolute).
bool within(std::string_view path, std::string_view dir) {
  // Needed because the general test below wants a '/' right after `dir`, and "/a" has none at
  // index 1.
  if (dir == "/") return true;
  return path == dir ||
         (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  // Gives nothing when any component is missing, which lets landing_path climb to an existing
  // ancestor.
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The real path of the deepest existing ancestor joined with the rest, so a folder not
// made yet is judged by where it would land.
std::string landing_path(const std::string& path) {
  std::string probe = path;
  std::string rest;
  for (;;) {
    // Suppose only /srv exists and it is really /data/srv. Probing "/srv/new/sub" fails twice,
    // leaving rest "new/sub", so the result is "/data/srv/new/sub".
    if (auto real = real_path(probe)) return collapse(rest.empty() ? *real : *real + "/" + rest);
    auto parent = parent_path(probe);
    // With no usable parent left, the path is judged as written.
    if (!parent || parent->empty()) return path;
    const std::string name = probe.substr(probe.rfind('/') + 1);
    rest = rest.empty() ? name : name + "/" + rest;
    probe = *parent;
  }
}

bool forbidden(const std::string& path, const std::vector<std::string>& homes) {
  static constexpr std::array kSystem = {"/etc", "/usr", "/var", "/proc", "/sys", "/dev"};
  // Handled apart because no entry of kSystem matches "/" itself.
  if (path == "/") return true;
  for (const char* dir : kSystem) {
    if (within(path, dir)) return true;
  }
  // Take home "/home/u". A path of "/home" or "/home/u" is refused by the first test.
  // "/home/u/.cache/x" is refused because index 8 is '.'. "/home/u/notes" passes.
  for (const auto& home : homes) {
    // The home folder or above it contains home's dot folders.
    if (within(home, path)) return true;
    // Inside one of them: the first component below home starts with a dot.
    if (home == "/"
            ? path.starts_with("/.")
            : path.size() > home.size() + 1 && within(path, home) && path[home.size() + 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string fd_real_path(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminator, so only the returned length is used. An empty result makes
  // callers refuse.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::optional<std::string> vault_root_refusal(const std::string& path) {
  std::vector<std::string> homes;
  // A HOME that is not absolute adds no home. Both the written and the real form are kept, so a
  // home reached through a link is still matched.
  if (auto home = env_text("HOME"); home && home->starts_with('/')) {
    homes.push_back(collapse(*home));
    if (auto real = real_path(*home)) homes.push_back(collapse(*real));
  }
  const std::string lexical = collapse(path);
  // Checking the landing path too refuses a path whose links lead into a forbidden folder.
  if (!lexical.starts_with('/') || forbidden(lexical, homes) ||
      forbidden(landing_path(lexical), homes)) {
    return std::string(kNotAVault) + path;
  }
  return std::nullopt;
}

Result<VaultRoot> VaultRoot::open(const std::string& vault_arg) {
  VaultRoot root;
  root.path_ = collapse(normalize_vault_path(vault_arg));
  if (!root.path_.starts_with('/')) return fail(std::string(kNotAVault) + vault_arg);
  if (vault_root_refusal(root.path_)) return fail(std::string(kNotAVault) + vault_arg);
  // O_PATH needs no read permission. O_DIRECTORY makes a non-folder fail here.
  root.fd_.reset(::open(root.path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.fd_) {
    if (errno == ENOENT) return fail("Directory does not exist: " + vault_arg);
    return fail(last_os_error());
  }
  // The folder opened is the one judged, whatever was renamed since the check above.
  root.real_ = fd_real_path(root.fd_.get());
  // An empty real path, meaning the /proc link could not be read, is refused like a forbidden one.
  if (root.real_.empty() || vault_root_refusal(root.real_)) {
    return fail(std::string(kNotAVault) + vault_arg);
  }
  return root;
}

Result<std::string> VaultRoot::relative(const std::string& path) const {
  // An embedded NUL would cut the path short once it is passed on as a C string.
  if (path.empty() || path.find('\0') != std::string::npos) return fail(std::string(kOutsideVault));
  const std::string p = collapse(path);
  // Relative paths are returned as they are, with ".." kept for openat2 to refuse.
  if (!p.starts_with('/')) return p;
  // Both forms are tried, so the path may be written either way. With path_ "/v", "/v/a/b" becomes
  // "a/b" and "/v" becomes "".
  for (const std::string* base : {&path_, &real_}) {
    if (base->empty() || !within(p, *base)) continue;
    if (p.size() == base->size()) return std::string();
    return p.substr(base->size() + 1);
  }
  return fail(std::string(kOutsideVault));
}

UniqueFd VaultRoot::open_beneath(const std::string& rel, int flags, unsigned mode) const {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // Any mode other than zero is rejected by openat2 unless O_CREAT or O_TMPFILE is set.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  // An escape through "..", an absolute link or a magic link fails with EXDEV.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* name = rel.empty() ? "." : rel.c_str();
  // After 8 failed tries, or on any other error, errno keeps the last failure.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const long fd = ::syscall(SYS_openat2, fd_.get(), name, &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EAGAIN: a rename raced with ".." resolution; the kernel asks for a retry.
    if (errno != EAGAIN && errno != EINTR) break;
  }
  return UniqueFd();
}

Result<std::string> VaultRoot::resolve(const std::string& rel) const {
  UniqueFd target = open_beneath(rel, O_PATH);
  if (!target) return fail(beneath_error(errno));
  const std::string real = fd_real_path(target.get());
  // Checked again against real_ so that the result is always relative to the opened root.
  if (real_.empty() || !within(real, real_)) return fail(std::string(kOutsideVault));
  // With real_ "/data/v", "/data/v/a" gives "a".
  return real.size() == real_.size() ? std::string() : real.substr(real_.size() + 1);
}

std::string beneath_error(int err) {
  if (err == EXDEV) return std::string(kOutsideVault);
  return os_error_text(err);
}

}  // namespace tessaryn::fs_bridge
