// One running instance per user: the first launch holds a lock and listens on a Unix
// socket in a private folder; a later launch finds the lock taken, asks the running
// instance to open a new window and exits. GIO only (no GTK), so it runs before the
// host is built.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessaryn {

class SingleInstance {
 public:
  enum class Role { Primary, HandedOver, Alone };

  // Takes the lock in `dir` (created 0700 when missing; a folder of another user or open
  // to others is refused and the program runs alone). Primary: we hold it. HandedOver:
  // the running instance accepted to open a window. Alone: neither (no usable folder,
  // or the holder did not answer); the caller starts normally without listening.
  static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& dir, Role& role);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Primary only: accepts hand-overs on the default main context; `open_window` runs on
  // the main thread for each. Nothing here waits: each client is read as its bytes
  // arrive and dropped when it stays silent, so clients that connect and say nothing
  // never hold up the main thread.
  bool listen(std::function<void()> open_window);

  // $XDG_RUNTIME_DIR/tessaryn, else /tmp/tessaryn-{uid}.
  static std::filesystem::path default_dir();

 private:
  struct Client;
  friend struct SingleInstanceLoop;  // the main-loop callbacks
  SingleInstance();
  void drop(Client* client);

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned source_ = 0;
  std::filesystem::path socket_path_;
  std::function<void()> open_window_;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace tessaryn
