#include "core/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/fd.h"
#include "core/io_error.h"
#include "core/uuid.h"

namespace tessaryn {
namespace fs = std::filesystem;

namespace {

// Follows symbolic links at `path` (up to a limit) to the file that will really be
// replaced; a dangling link resolves to its target path.
fs::path resolve_target(const fs::path& path) {
  fs::path p = path;
  for (int i = 0; i < 40; ++i) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return p;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

}  // namespace

std::optional<std::string> read_file_head(const fs::path& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool path_exists(const fs::path& path, Symlinks links) {
  struct stat st {};
  return (links == Symlinks::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

Result<std::string> read_file(const fs::path& path) {
  // Non-blocking, so that opening a FIFO with no writer does not wait for one.
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f) return fail(last_os_error());
  return read_open_file(f.get());
}

Result<std::string> read_open_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  // A FIFO or a device can block for ever or never end (/dev/zero).
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFile));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode,
                               bool keep_mode) {
  const fs::path target = resolve_target(path);
  struct stat st {};
  if (keep_mode && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  } else {
    st.st_mode = 0;
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const fs::path temp = dir / ("." + target.filename().string() + ".tmp-" + uuid_v4_simple());

  UniqueFd f(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777));
  if (!f) return fail(last_os_error());
  auto abandon = [&](int err) {
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  };
  // A replaced file keeps its own permission bits (the umask filtered them at open).
  if (keep_mode && st.st_mode != 0 && ::fchmod(f.get(), mode) != 0) return abandon(errno);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(f.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(f.get()) != 0) return abandon(errno);
  if (::close(f.release()) != 0) return abandon(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno);
  return {};
}

}  // namespace tessaryn
