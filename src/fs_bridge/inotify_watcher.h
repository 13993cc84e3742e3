// A file-system watcher on inotify: one directory (or file), recursively or not, with an
// event thread of its own that hands each relevant change to a handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/result.h"

namespace tessaryn::fs_bridge {

// One change as the kernel reported it: a creation, removal, content change or rename
// (a rename carries both of its paths when both ends were seen). Metadata-only changes
// and opens, reads and closes are never reported.
struct Change {
  std::vector<std::string> paths;  // absolute
};

class InotifyWatcher {
 public:
  using Handler = std::function<void(const Change&)>;

  // Watches `root` (absolute). The error is the text shown to the interface: "No path was
  // found.", "OS file watch limit reached." or the system's text, followed by
  // " about [\"path\"]" for the path concerned.
  static Result<std::unique_ptr<InotifyWatcher>> start(std::string root, bool recursive,
                                                       Handler handler);
  ~InotifyWatcher();  // stops and joins the event thread, closes every descriptor

  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

 private:
  InotifyWatcher(std::string root, bool recursive, Handler handler);
  // Adds a watch for `dir` and, when recursive, for every directory below it. With
  // `strict`, failures are returned; otherwise directories that cannot be watched are
  // skipped.
  Result<void> add_tree(const std::string& dir, bool strict);
  // The watch descriptor (the same one again for a directory already watched).
  Result<int> add_one(const std::string& path, bool is_root);
  void remove_tree(const std::string& dir);
  void run();
  void process(const char* buf, size_t len);

  std::string root_;
  bool recursive_;
  Handler handler_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  std::unordered_map<int, std::string> paths_;  // watch descriptor -> absolute path
  std::thread thread_;
};

}  // namespace tessaryn::fs_bridge
