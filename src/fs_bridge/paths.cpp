/*
 * Maps vault paths written in Windows-drive or WSL-network form onto this system's own paths, and
 * holds the path helpers of the file bridge. create_dir_all climbs through parent_path to build
 * missing ancestors, and make_absolute builds on join_path.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/io_error.h"
#include "fs_bridge/fs_bridge.h"
#include "fs_bridge/internal.h"

namespace tessaryn {

std::string normalize_vault_path(std::string_view path) {
  const std::string_view trimmed = fs_bridge::trim_unicode(path);
  if (trimmed.empty()) return {};

  std::string slashed(trimmed);
  for (auto& c : slashed) {
    if (c == '\\') c = '/';
  }
  // The copy is lower-cased only to test the prefixes; the returned rest keeps its case. Example:
  // "\\wsl$\Ubuntu\home\ann" becomes "//wsl$/Ubuntu/home/ann", then "/home/ann". With nothing
  // after the distro, the result is "/".
  std::string lower = slashed;
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // WSL network paths: //wsl$/<distro>/rest -> /rest (the distro is this machine).
  for (std::string_view prefix : {"//wsl.localhost/", "//wsl$/"}) {
    if (lower.starts_with(prefix)) {
      const std::string rest = slashed.substr(prefix.size());
      const size_t slash = rest.find('/');
      return slash == std::string::npos ? "/" : rest.substr(slash);
    }
  }
  // Windows drive paths: C:\Users\ann -> /mnt/c/Users/ann.
  const auto first = static_cast<unsigned char>(trimmed[0]);
  const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  // Example: "D:\\notes" and "D:/notes" both give "/mnt/d/notes", since leading separators are
  // dropped. "C:" alone gives "/mnt/c".
  if (trimmed.size() > 1 && letter && trimmed[1] == ':') {
    const char drive = static_cast<char>(first >= 'A' && first <= 'Z' ? first + 32 : first);
    std::string_view after = trimmed.substr(2);
    while (!after.empty() && (after.front() == '/' || after.front() == '\\')) {
      after.remove_prefix(1);
    }
    std::string out = "/mnt/";
    out += drive;
    if (!after.empty()) {
      out += '/';
      for (char c : after) out += c == '\\' ? '/' : c;
    }
    return out;
  }
  // Any other input is only trimmed, and its backslashes stay.
  return std::string(trimmed);
}

namespace fs_bridge {

std::string join_path(std::string_view dir, std::string_view name) {
  if (name.starts_with('/') || dir.empty()) return std::string(name);
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const size_t slash = path.rfind('/');
  // A bare name's parent is the empty string, not none. "/a" gives "/", and "a//b/" gives "a".
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

Result<void> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  auto is_dir = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  // errno is saved first because the stat in is_dir can overwrite it. A path that exists, or that
  // appeared meanwhile, counts as success only when it is a directory.
  if (errno != ENOENT) {
    const int err = errno;
    if (is_dir()) return {};
    return fail(os_error_text(err));
  }
  // A missing ancestor: create it first, then try again.
  auto parent = parent_path(path);
  if (!parent) return fail("failed to create whole tree");
  if (auto made = create_dir_all(*parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int err = errno;
  if (is_dir()) return {};
  return fail(os_error_text(err));
}

std::string make_absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  char buf[PATH_MAX];
  // When the working directory cannot be read, the relative path is returned unchanged.
  if (::getcwd(buf, sizeof buf) == nullptr) return path;
  return join_path(buf, path);
}

}  // namespace fs_bridge
}  // namespace tessaryn
