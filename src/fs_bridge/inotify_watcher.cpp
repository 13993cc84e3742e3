#include "fs_bridge/inotify_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <unordered_set>

#include "core/io_error.h"
#include "fs_bridge/internal.h"

namespace tessaryn::fs_bridge {
namespace {

// Creations, removals, content changes and renames. Metadata (IN_ATTRIB) and access
// (open, read, close) are not asked for: they never count as changes.
constexpr uint32_t kMask =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// A path list as the interface shows it: ["a", "b"], quotes and backslashes escaped.
std::string quoted_paths(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : paths[i]) {
      const auto b = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\r') {
        out += "\\r";
      } else if (b < 0x20 || b == 0x7F) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(b));
        out += hex;
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out + "]";
}

std::string watch_error_text(int err, const std::string& path) {
  std::string text;
  if (err == ENOENT) {
    text = "No path was found.";
  } else if (err == ENOSPC) {
    text = "OS file watch limit reached.";
  } else {
    text = os_error_text(err);
  }
  return text + " about " + quoted_paths({path});
}

// Subdirectories of `dir`, symbolic links not followed.
std::vector<std::string> subdirectories(const std::string& dir) {
  std::vector<std::string> out;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) out.push_back(join_path(dir, name));
  }
  ::closedir(d);
  return out;
}

}  // namespace

InotifyWatcher::InotifyWatcher(std::string root, bool recursive, Handler handler)
    : root_(std::move(root)), recursive_(recursive), handler_(std::move(handler)) {}

Result<std::unique_ptr<InotifyWatcher>> InotifyWatcher::start(std::string root, bool recursive,
                                                              Handler handler) {
  std::unique_ptr<InotifyWatcher> w(
      new InotifyWatcher(std::move(root), recursive, std::move(handler)));
  w->inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->inotify_fd_ < 0) return fail(last_os_error());
  w->wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->wake_fd_ < 0) return fail(last_os_error());
  if (auto added = w->add_tree(w->root_, true); !added) return fail(added.error());
  try {
    w->thread_ = std::thread([p = w.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code()));
  }
  return w;
}

InotifyWatcher::~InotifyWatcher() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (inotify_fd_ >= 0) ::close(inotify_fd_);  // drops every watch with it
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Result<int> InotifyWatcher::add_one(const std::string& path, bool is_root) {
  // Below the root, only real directories: a directory swapped for a link is not followed.
  const uint32_t mask = is_root ? kMask : (kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
  const int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), mask);
  if (wd < 0) {
    const int err = errno;
    auto text = watch_error_text(err, path);
    errno = err;
    return fail(std::move(text));
  }
  paths_.insert_or_assign(wd, path);
  return wd;
}

Result<void> InotifyWatcher::add_tree(const std::string& dir, bool strict) {
  std::vector<std::string> pending{dir};
  // By watch descriptor, i.e. by directory: a folder mounted inside itself is walked once.
  std::unordered_set<int> seen;
  bool first = true;
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    auto added = add_one(path, path == root_);
    if (!added) {
      const int err = errno;
      // The directory asked for must be watched. Below it, directories that vanished
      // meanwhile or that we may not read are skipped; running out of watches is not,
      // since the vault would then be watched only in part without anyone knowing.
      const bool skippable = err == ENOENT || err == EACCES || err == ENOTDIR || err == ELOOP;
      if (strict && (first || !skippable)) return fail(added.error());
      first = false;
      continue;
    }
    first = false;
    if (!recursive_) continue;
    if (!seen.insert(*added).second) continue;
    for (auto& sub : subdirectories(path)) pending.push_back(std::move(sub));
  }
  return {};
}

void InotifyWatcher::remove_tree(const std::string& dir) {
  const std::string prefix = dir + "/";
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (it->second == dir || it->second.starts_with(prefix)) {
      ::inotify_rm_watch(inotify_fd_, it->first);
      it = paths_.erase(it);
    } else {
      ++it;
    }
  }
}

void InotifyWatcher::run() {
  alignas(inotify_event) char buf[64 * 1024];
  pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;  // the watch ends quietly
      }
      process(buf, static_cast<size_t>(n));
    } else if (fds[0].revents != 0) {
      return;
    }
  }
}

void InotifyWatcher::process(const char* buf, size_t len) {
  struct Raw {
    int wd;
    uint32_t mask;
    uint32_t cookie;
    std::string name;
  };
  std::vector<Raw> events;
  for (size_t off = 0; off + sizeof(inotify_event) <= len;) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    const char* name = buf + off + sizeof(inotify_event);
    events.push_back({ev.wd, ev.mask, ev.cookie,
                      ev.len > 0 ? std::string(name, ::strnlen(name, ev.len)) : std::string()});
    off += sizeof(inotify_event) + ev.len;
  }

  auto deliver = [&](std::vector<std::string> paths) {
    try {
      handler_(Change{std::move(paths)});
    } catch (...) {
      // A failing handler must not end the watch.
    }
  };

  std::vector<bool> consumed(events.size(), false);
  for (size_t i = 0; i < events.size(); ++i) {
    if (consumed[i]) continue;
    const Raw& e = events[i];
    if ((e.mask & IN_Q_OVERFLOW) != 0) {
      // The kernel dropped events: directories may have appeared unseen, and files may
      // have changed, so watch the tree again and report one change.
      (void)add_tree(root_, false);
      deliver({root_});
      continue;
    }
    if ((e.mask & IN_IGNORED) != 0) {
      paths_.erase(e.wd);
      continue;
    }
    auto it = paths_.find(e.wd);
    if (it == paths_.end()) continue;
    const std::string path = e.name.empty() ? it->second : join_path(it->second, e.name);
    const bool is_dir = (e.mask & IN_ISDIR) != 0;

    if ((e.mask & IN_MOVED_FROM) != 0) {
      // A rename within the tree arrives as a pair sharing a cookie: one change, both paths.
      if (recursive_ && is_dir) remove_tree(path);
      size_t j = i + 1;
      while (j < events.size() &&
             !((events[j].mask & IN_MOVED_TO) != 0 && events[j].cookie == e.cookie)) {
        ++j;
      }
      auto to_dir = j < events.size() ? paths_.find(events[j].wd) : paths_.end();
      if (to_dir != paths_.end()) {
        consumed[j] = true;
        const std::string to = join_path(to_dir->second, events[j].name);
        if (recursive_ && is_dir) (void)add_tree(to, false);
        deliver({path, to});
      } else {
        deliver({path});
      }
      continue;
    }
    if ((e.mask & (IN_MOVED_TO | IN_CREATE)) != 0) {
      if (recursive_ && is_dir) (void)add_tree(path, false);
      deliver({path});
      continue;
    }
    if ((e.mask & (IN_DELETE | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
      deliver({path});
    }
  }
}

}  // namespace tessaryn::fs_bridge
