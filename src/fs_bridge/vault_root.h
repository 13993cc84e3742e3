// The vault root that the interface's vault commands are confined to. Every path is
// resolved by the kernel beneath an open descriptor of the root (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so no symbolic link (in the middle or as the
// last component, dangling or not), no ".." and no concurrent rename leads outside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/fd.h"
#include "core/result.h"

namespace tessaryn::fs_bridge {

inline constexpr std::string_view kOutsideVault = "Path is outside the active vault";
// Followed by the folder's path.
inline constexpr std::string_view kNotAVault = "This folder cannot be a vault: ";

// Why `path` (absolute, normalised) may never be a vault, or nothing when it may be:
// "/", the home folder, a folder that is, contains or lies inside one of home's dot
// folders, /etc, /usr, /var, /proc, /sys or /dev. Checked on the path as written and on
// its real path (the deepest existing ancestor's, for a folder not made yet).
std::optional<std::string> vault_root_refusal(const std::string& path);

class VaultRoot {
 public:
  // Opens the vault root named by the interface's `vaultPath` argument: an existing
  // folder that may be a vault.
  static Result<VaultRoot> open(const std::string& vault_arg);

  int fd() const { return fd_.get(); }
  // The real path of the opened root.
  const std::string& real() const { return real_; }

  // `path` (normalised) relative to the root: an absolute path must lie lexically under
  // the root; a relative one is taken as vault-relative. "" names the root itself.
  // ".." is left for the kernel to refuse when it leads out.
  Result<std::string> relative(const std::string& path) const;

  // openat2 beneath the root; an empty `rel` opens the root. Empty with errno set on
  // failure (EXDEV when the path leads outside).
  UniqueFd open_beneath(const std::string& rel, int flags, unsigned mode = 0) const;

  // Where `rel` really leads (links followed beneath the root), relative to the root.
  Result<std::string> resolve(const std::string& rel) const;

 private:
  std::string path_;  // as the interface names it, normalised
  std::string real_;  // the real path of the opened root
  UniqueFd fd_;
};

// The error text for a failed resolution beneath the root.
std::string beneath_error(int err);

}  // namespace tessaryn::fs_bridge
