// The vault's file operations: thin wrappers around the system's file calls, with the
// interface's messages.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/base64.h"
#include "core/env.h"
#include "core/fs_util.h"
#include "core/io_error.h"
#include "core/utf8.h"
#include "fs_bridge/fs_bridge.h"
#include "fs_bridge/internal.h"

namespace tessaryn::fs_bridge {
namespace {

struct DirHandle {
  DIR* dir = nullptr;
  ~DirHandle() {
    if (dir != nullptr) ::closedir(dir);
  }
};

struct FdHandle {
  int fd = -1;
  ~FdHandle() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

namespace {

// Truncates and rewrites the file where it stands. Only for targets that cannot be
// replaced by a rename without changing what they are (devices, pipes, hard-linked
// files, files in a folder we may not write to).
Result<void> write_in_place(const std::string& path, std::string_view bytes) {
  FdHandle f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (f.fd < 0) return fail(last_os_error());
  if (auto w = write_all(f.fd, bytes); !w) return w;
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(last_os_error());
  return {};
}

// Writes the note so that a failure never leaves it truncated: the bytes go to a
// temporary file in the same folder that is renamed over the target (keeping its
// permission bits; a symbolic link is followed to the file it names).
Result<void> write_replacing(const std::string& path, std::string_view bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Nothing there yet (or a dangling link): a new file, 0666 before the umask.
    return write_file_atomic(path, bytes, 0666, true);
  }
  if (!S_ISREG(st.st_mode)) return write_in_place(path, bytes);
  {
    // A file we may not write stays unwritten, as it would with a plain open.
    FdHandle probe{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    if (probe.fd < 0) return fail(last_os_error());
  }
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) return fail(last_os_error());
  const std::string folder = parent_path(real).value_or("/");
  if (st.st_nlink > 1 || ::access(folder.c_str(), W_OK | X_OK) != 0) {
    return write_in_place(path, bytes);
  }
  return write_file_atomic(path, bytes, 0666, true);
}

}  // namespace

Result<void> remove_tree_at(int parent_fd, const char* name) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(parent_fd, name, 0) != 0 && errno != ENOENT) return fail(last_os_error());
      return {};
    }
    if (errno == ENOENT) return {};
    return fail(last_os_error());
  }
  {
    DirHandle d{::fdopendir(fd)};
    if (d.dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    while (dirent* e = ::readdir(d.dir)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) {
        if (auto r = remove_tree_at(fd, e->d_name); !r) return r;
      } else if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
        return fail(last_os_error());
      }
    }
  }
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fail(last_os_error());
  }
  return {};
}

Result<JsonText> read_dir(const std::string& dir_arg) {
  const std::string dir = normalize_vault_path(dir_arg);
  if (!path_exists(dir, Symlinks::Follow)) return fail("Directory does not exist: " + dir_arg);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  return list_dir(fd, dir);
}

Result<JsonText> list_dir(int fd, const std::string& dir) {
  DirHandle d{::fdopendir(fd)};
  if (d.dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  // [{"isDirectory":..,"name":..,"path":..}, ...] in readdir's order, keys in the order
  // dump_json gives them, names and paths made valid UTF-8 as utf8_lossy does.
  std::string out = "[";
  const std::string prefix = join_path(dir, "");
  std::string path;
  while (dirent* e = ::readdir(d.dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The entry's type comes with the listing; only file systems that do not report it
    // need a stat. A symbolic link is never a directory here, whatever it points to.
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error());
      is_dir = S_ISDIR(st.st_mode);
    }
    path.assign(prefix).append(name);
    if (out.size() > 1) out += ',';
    out += is_dir ? R"({"isDirectory":true,"name":)" : R"({"isDirectory":false,"name":)";
    append_json_string(out, name);
    out += R"(,"path":)";
    append_json_string(out, path);
    out += '}';
  }
  out += ']';
  return JsonText{std::move(out)};
}

Result<Json> read_file(const std::string& file_arg, const std::optional<std::string>& encoding) {
  const std::string file = normalize_vault_path(file_arg);
  if (!path_exists(file, Symlinks::Follow)) return fail("File does not exist: " + file_arg);
  auto bytes = tessaryn::read_file(file);
  if (!bytes && bytes.error() == kNotRegularFile) return fail("Not a regular file: " + file_arg);
  if (!bytes) return fail(bytes.error());
  if (encoding && unicode_lower(*encoding) == "base64") return base64_encode(*bytes);
  if (!utf8_is_valid(*bytes)) return fail(utf8_error_text(*bytes));
  return std::move(*bytes);
}

Result<Json> write_file(const std::string& file_arg, const std::string& content,
                        const std::optional<std::string>& encoding) {
  const std::string file = normalize_vault_path(file_arg);
  if (auto parent = parent_path(file); parent && !parent->empty()) {
    if (auto made = create_dir_all(*parent); !made) return fail(made.error());
  }
  std::string decoded;
  std::string_view bytes = content;
  if (encoding && unicode_lower(*encoding) == "base64") {
    auto d = base64_decode(trim_unicode(content));
    if (!d) return fail(d.error());
    decoded = std::move(*d);
    bytes = decoded;
  }
  if (auto w = write_replacing(file, bytes); !w) return fail(w.error());
  return true;
}

Result<Json> create_dir(const std::string& dir_arg) {
  if (auto made = create_dir_all(normalize_vault_path(dir_arg)); !made) {
    return fail(made.error());
  }
  return true;
}

Result<Json> delete_item(const std::string& target_arg) {
  const std::string target = normalize_vault_path(target_arg);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return false;
  struct stat lst {};
  const bool link = ::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  if (S_ISDIR(st.st_mode) && !link) {
    if (auto r = remove_tree_at(AT_FDCWD, target.c_str()); !r) return fail(r.error());
    return true;
  }
  // A file, or a link (to a directory or not): the link goes, its target stays.
  if (::unlink(target.c_str()) != 0) return fail(last_os_error());
  return true;
}

Result<Json> move_item(const std::string& src_arg, const std::string& dest_arg) {
  const std::string src = normalize_vault_path(src_arg);
  const std::string dest = normalize_vault_path(dest_arg);
  if (!path_exists(src, Symlinks::Follow)) return false;
  if (auto parent = parent_path(dest); parent && !parent->empty()) {
    if (auto made = create_dir_all(*parent); !made) return fail(made.error());
  }
  if (::rename(src.c_str(), dest.c_str()) != 0) return fail(last_os_error());
  return true;
}

Json wsl_info() {
  const std::string home = env_text("HOME").value_or("/");
  return Json{{"available", true},
              {"distro", env_text("WSL_DISTRO_NAME").value_or("Linux")},
              {"rootPath", "/"},
              {"homePath", home},
              {"linuxHomePath", home}};
}

}  // namespace tessaryn::fs_bridge
