// The pseudo-terminal facility under terminal sessions: a PTY pair, a shell started on
// its terminal side as a session leader with the PTY as controlling terminal, and the
// shell's process handle. Every descriptor is opened close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "core/result.h"

namespace tessaryn::terminal_detail {

using tessaryn::UniqueFd;

struct PtyPair {
  UniqueFd master;
  UniqueFd terminal;  // the terminal ("slave") side
};

// Opens a PTY pair of the given size (pixel sizes 0) with UTF-8 input editing on. The
// master is non-blocking.
// The error is the system's text.
Result<PtyPair> open_pty(uint16_t rows, uint16_t cols);

// Sets the window size of the PTY (the kernel tells the foreground job by SIGWINCH).
Result<void> resize_pty(int master, uint16_t rows, uint16_t cols);

// Everything the child needs, prepared before it starts: nothing is allocated or looked
// up between process creation and exec.
struct LaunchPlan {
  std::string program;            // a path (already resolved on PATH)
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value"
  std::string directory;
};

// Starts the program on the terminal side: a new session whose controlling terminal is
// the PTY, standard streams on it, default signal dispositions, an empty signal mask and
// no other descriptor of ours. Reports the exec (or chdir) failure as the system's text.
Result<pid_t> spawn_on_pty(const LaunchPlan& plan, int terminal_fd);

// The shell process. Reaps it at the latest on destruction, after SIGKILL, so that no
// exited shell stays a zombie and its process id is never reused while we might signal it.
class ShellChild {
 public:
  explicit ShellChild(pid_t pid) : pid_(pid) {}
  ShellChild(const ShellChild&) = delete;
  ShellChild& operator=(const ShellChild&) = delete;
  ~ShellChild() { kill_and_reap(); }
  pid_t pid() const { return pid_; }
  // SIGKILL to the shell, then wait until it has been reaped.
  void kill_and_reap();

 private:
  pid_t pid_;
  bool reaped_ = false;
};

}  // namespace tessaryn::terminal_detail
