// The vault's file operations confined to the vault root: the same results and messages
// as file_ops.cpp, with every path resolved beneath an open descriptor of the root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/base64.h"
#include "core/fs_util.h"
#include "core/io_error.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "fs_bridge/fs_bridge.h"
#include "fs_bridge/internal.h"
#include "fs_bridge/vault_root.h"

namespace tessaryn::fs_bridge {
namespace {

struct Located {
  std::string parent;  // relative to the root, "" for the root
  std::string name;    // one component
};

// The parent and last component of a vault-relative path. The root itself and a last
// ".." name no entry that could be written, deleted or moved.
Result<Located> locate(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  Located out = slash == std::string::npos ? Located{"", rel}
                                           : Located{rel.substr(0, slash), rel.substr(slash + 1)};
  if (out.name.empty() || out.name == "..") return fail(std::string(kOutsideVault));
  return out;
}

struct Target {
  VaultRoot root;
  std::string rel;
};

Result<Target> target_in(const std::string& vault_arg, const std::string& path_arg) {
  auto root = VaultRoot::open(vault_arg);
  if (!root) return fail(root.error());
  auto rel = root->relative(normalize_vault_path(path_arg));
  if (!rel) return fail(rel.error());
  return Target{std::move(*root), std::move(*rel)};
}

// Opens the folder `rel`, creating it and its missing ancestors one name at a time, each
// inside a folder already resolved beneath the root.
Result<UniqueFd> make_dirs(const VaultRoot& root, const std::string& rel) {
  UniqueFd cur = root.open_beneath("", O_PATH | O_DIRECTORY);
  if (!cur) return fail(last_os_error());
  std::string prefix;
  size_t i = 0;
  while (i < rel.size()) {
    size_t slash = rel.find('/', i);
    if (slash == std::string::npos) slash = rel.size();
    const std::string name = rel.substr(i, slash - i);
    i = slash + 1;
    prefix = prefix.empty() ? name : prefix + "/" + name;
    UniqueFd next = root.open_beneath(prefix, O_PATH | O_DIRECTORY);
    if (!next) {
      if (errno != ENOENT) return fail(beneath_error(errno));
      if (::mkdirat(cur.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(last_os_error());
      }
      next = root.open_beneath(prefix, O_PATH | O_DIRECTORY);
      if (!next) return fail(beneath_error(errno));
    }
    cur = std::move(next);
  }
  return cur;
}

// Replaces `name` in `dir` with a temporary file renamed over it, so a failure never
// leaves the note truncated. False when the folder does not let us make the temporary
// file (the caller then writes in place, as a plain open would).
Result<bool> replace_in(int dir, const std::string& name, std::string_view bytes, mode_t mode,
                        bool keep_mode) {
  const std::string temp = "." + name + ".tmp-" + uuid_v4_simple();
  UniqueFd f(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777));
  if (!f) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) return false;
    return fail(last_os_error());
  }
  auto abandon = [&](int err) {
    ::unlinkat(dir, temp.c_str(), 0);
    return fail(os_error_text(err));
  };
  if (keep_mode && ::fchmod(f.get(), mode) != 0) return abandon(errno);
  if (auto w = write_all(f.get(), bytes); !w) {
    ::unlinkat(dir, temp.c_str(), 0);
    return fail(w.error());
  }
  if (::fsync(f.get()) != 0) return abandon(errno);
  if (::close(f.release()) != 0) return abandon(errno);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return abandon(errno);
  return true;
}

Result<void> write_in_place(const VaultRoot& root, const std::string& rel, std::string_view bytes) {
  UniqueFd f = root.open_beneath(rel, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
  if (!f) return fail(beneath_error(errno));
  if (auto w = write_all(f.get(), bytes); !w) return w;
  if (::close(f.release()) != 0) return fail(last_os_error());
  return {};
}

Result<void> write_confined(const VaultRoot& root, std::string rel, std::string_view bytes) {
  // A link as the last component is followed beneath the root to the file it names,
  // which is then replaced; a dangling one gets its target created (beneath the root).
  for (int hops = 0;; ++hops) {
    auto at = locate(rel);
    if (!at) return fail(at.error());
    UniqueFd dir = root.open_beneath(at->parent, O_PATH | O_DIRECTORY);
    if (!dir) return fail(beneath_error(errno));
    struct stat st {};
    if (::fstatat(dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fail(last_os_error());
      auto done = replace_in(dir.get(), at->name, bytes, 0666, false);
      if (!done) return fail(done.error());
      if (*done) return {};
      return write_in_place(root, rel, bytes);
    }
    if (S_ISLNK(st.st_mode) && hops < 40) {
      auto real = root.resolve(rel);
      if (!real && real.error() == os_error_text(ENOENT)) return write_in_place(root, rel, bytes);
      if (!real) return fail(real.error());
      rel = std::move(*real);
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return write_in_place(root, rel, bytes);
    {
      // A file we may not write stays unwritten, as it would with a plain open.
      UniqueFd probe = root.open_beneath(rel, O_WRONLY | O_NONBLOCK);
      if (!probe) return fail(beneath_error(errno));
    }
    auto done = replace_in(dir.get(), at->name, bytes, st.st_mode & 07777, true);
    if (!done) return fail(done.error());
    if (*done) return {};
    return write_in_place(root, rel, bytes);
  }
}

constexpr int kMaxCopyDepth = 256;

Result<void> copy_file_into(int src_fd, int dest_dir, const std::string& name) {
  auto bytes = read_open_file(src_fd);
  if (!bytes) return fail(bytes.error());
  auto done = replace_in(dest_dir, name, *bytes, 0666, false);
  if (!done) return fail(done.error());
  if (!*done) return fail(os_error_text(EACCES));
  return {};
}

// Copies the open folder `src_fd` to `name` in `dest_dir`. Entries are opened relative to
// their folder without following links, and links (like pipes, sockets and devices) are
// skipped: a dropped folder holding a link to ~/.ssh copies nothing from there.
Result<void> copy_dir_into(int src_fd, int dest_dir, const std::string& name, int depth) {
  if (depth > kMaxCopyDepth) {
    return fail("Folders nested deeper than " + std::to_string(kMaxCopyDepth) + " levels");
  }
  if (::mkdirat(dest_dir, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(last_os_error());
  UniqueFd dest(::openat(dest_dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dest) return fail(last_os_error());
  UniqueFd listing(::openat(src_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return fail(last_os_error());
  std::vector<std::string> names;
  {
    DIR* d = ::fdopendir(listing.release());
    if (d == nullptr) return fail(last_os_error());
    while (dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  for (const auto& n : names) {
    struct stat st {};
    if (::fstatat(src_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd child(::openat(src_fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return fail(last_os_error());
      if (auto r = copy_dir_into(child.get(), dest.get(), n, depth + 1); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      UniqueFd file(::openat(src_fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file) return fail(last_os_error());
      if (auto r = copy_file_into(file.get(), dest.get(), n); !r) return r;
    }
  }
  return {};
}

}  // namespace

Result<JsonText> read_dir_in(const std::string& vault_arg, const std::string& dir_arg) {
  auto t = target_in(vault_arg, dir_arg);
  if (!t) return fail(t.error());
  UniqueFd fd = t->root.open_beneath(t->rel, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (errno == ENOENT) return fail("Directory does not exist: " + dir_arg);
    return fail(beneath_error(errno));
  }
  return list_dir(fd.release(), normalize_vault_path(dir_arg));
}

Result<Json> read_file_in(const std::string& vault_arg, const std::string& file_arg,
                          const std::optional<std::string>& encoding) {
  auto t = target_in(vault_arg, file_arg);
  if (!t) return fail(t.error());
  // Non-blocking, so that a FIFO with no writer does not hold the command.
  UniqueFd fd = t->root.open_beneath(t->rel, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (errno == ENOENT) return fail("File does not exist: " + file_arg);
    return fail(beneath_error(errno));
  }
  auto bytes = read_open_file(fd.get());
  if (!bytes && bytes.error() == kNotRegularFile) return fail("Not a regular file: " + file_arg);
  if (!bytes) return fail(bytes.error());
  if (encoding && unicode_lower(*encoding) == "base64") return base64_encode(*bytes);
  if (!utf8_is_valid(*bytes)) return fail(utf8_error_text(*bytes));
  return std::move(*bytes);
}

Result<Json> write_file_in(const std::string& vault_arg, const std::string& file_arg,
                           const std::string& content, const std::optional<std::string>& encoding) {
  auto t = target_in(vault_arg, file_arg);
  if (!t) return fail(t.error());
  auto at = locate(t->rel);
  if (!at) return fail(at.error());
  if (auto made = make_dirs(t->root, at->parent); !made) return fail(made.error());
  std::string decoded;
  std::string_view bytes = content;
  if (encoding && unicode_lower(*encoding) == "base64") {
    auto d = base64_decode(trim_unicode(content));
    if (!d) return fail(d.error());
    decoded = std::move(*d);
    bytes = decoded;
  }
  if (auto w = write_confined(t->root, t->rel, bytes); !w) return fail(w.error());
  return true;
}

Result<Json> create_dir_in(const std::string& vault_arg, const std::string& dir_arg) {
  auto t = target_in(vault_arg, dir_arg);
  if (!t) return fail(t.error());
  if (auto made = make_dirs(t->root, t->rel); !made) return fail(made.error());
  return true;
}

Result<Json> delete_item_in(const std::string& vault_arg, const std::string& target_arg) {
  auto t = target_in(vault_arg, target_arg);
  if (!t) return fail(t.error());
  auto at = locate(t->rel);
  if (!at) return fail(at.error());
  // Nothing there (a dangling link counts as nothing): false, and the link stays.
  if (UniqueFd probe = t->root.open_beneath(t->rel, O_PATH); !probe) {
    if (errno == ENOENT) return false;
    return fail(beneath_error(errno));
  }
  UniqueFd dir = t->root.open_beneath(at->parent, O_PATH | O_DIRECTORY);
  if (!dir) return fail(beneath_error(errno));
  struct stat st {};
  if (::fstatat(dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail(last_os_error());
  }
  if (S_ISDIR(st.st_mode)) {
    if (auto r = remove_tree_at(dir.get(), at->name.c_str()); !r) return fail(r.error());
    return true;
  }
  // A file, or a link (to a folder or not): the link goes, its target stays.
  if (::unlinkat(dir.get(), at->name.c_str(), 0) != 0) return fail(last_os_error());
  return true;
}

Result<Json> move_item_in(const std::string& vault_arg, const std::string& src_arg,
                          const std::string& dest_arg) {
  auto t = target_in(vault_arg, src_arg);
  if (!t) return fail(t.error());
  auto dest_rel = t->root.relative(normalize_vault_path(dest_arg));
  if (!dest_rel) return fail(dest_rel.error());
  auto src = locate(t->rel);
  if (!src) return fail(src.error());
  auto dest = locate(*dest_rel);
  if (!dest) return fail(dest.error());
  if (UniqueFd probe = t->root.open_beneath(t->rel, O_PATH); !probe) {
    if (errno == ENOENT) return false;
    return fail(beneath_error(errno));
  }
  auto dest_dir = make_dirs(t->root, dest->parent);
  if (!dest_dir) return fail(dest_dir.error());
  UniqueFd src_dir = t->root.open_beneath(src->parent, O_PATH | O_DIRECTORY);
  if (!src_dir) return fail(beneath_error(errno));
  if (::renameat(src_dir.get(), src->name.c_str(), dest_dir->get(), dest->name.c_str()) != 0) {
    return fail(last_os_error());
  }
  return true;
}

Result<Json> copy_into_vault(const std::string& vault_arg, const std::string& src_arg,
                             const std::string& dest_arg) {
  auto t = target_in(vault_arg, dest_arg);
  if (!t) return fail(t.error());
  auto at = locate(t->rel);
  if (!at) return fail(at.error());
  // The dropped item itself is what the person chose: a dropped link is followed once.
  const std::string src = normalize_vault_path(src_arg);
  UniqueFd from(::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!from) {
    if (errno == ENOENT) return fail("File does not exist: " + src_arg);
    return fail(last_os_error());
  }
  struct stat st {};
  if (::fstat(from.get(), &st) != 0) return fail(last_os_error());
  auto dir = make_dirs(t->root, at->parent);
  if (!dir) return fail(dir.error());
  if (S_ISDIR(st.st_mode)) {
    if (auto r = copy_dir_into(from.get(), dir->get(), at->name, 0); !r) return fail(r.error());
    return true;
  }
  if (auto r = copy_file_into(from.get(), dir->get(), at->name); !r) {
    if (r.error() == kNotRegularFile) return fail("Not a regular file: " + src_arg);
    return fail(r.error());
  }
  return true;
}

Result<Json> check_vault(const std::string& vault_arg) {
  const std::string path = normalize_vault_path(vault_arg);
  if (!path.starts_with('/')) return fail(std::string(kNotAVault) + vault_arg);
  if (auto refusal = vault_root_refusal(path)) return fail(std::string(kNotAVault) + vault_arg);
  return true;
}

}  // namespace tessaryn::fs_bridge
