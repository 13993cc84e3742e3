#include "terminal/pty.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/io_error.h"
#include "core/process.h"

namespace tessaryn::terminal_detail {

Result<PtyPair> open_pty(uint16_t rows, uint16_t cols) {
  PtyPair pair;
  pair.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.master) return fail(last_os_error());
  if (::grantpt(pair.master.get()) != 0 || ::unlockpt(pair.master.get()) != 0) {
    return fail(last_os_error());
  }
  // Open the terminal side straight from the master where the kernel allows it, so no
  // path lookup can hand us a different device.
  pair.terminal = UniqueFd(::ioctl(pair.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.terminal) {
    char name[128];
    if (::ptsname_r(pair.master.get(), name, sizeof name) != 0) return fail(last_os_error());
    pair.terminal = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pair.terminal) return fail(last_os_error());
  }
  // Line editing (erase in canonical mode) should treat UTF-8 characters as one.
  struct termios tio;
  if (::tcgetattr(pair.terminal.get(), &tio) == 0) {
    tio.c_iflag |= IUTF8;
    ::tcsetattr(pair.terminal.get(), TCSANOW, &tio);
  }
  if (auto r = resize_pty(pair.master.get(), rows, cols); !r) return fail(r.error());
  // Non-blocking, so that input to a shell that does not read it can be abandoned.
  int flags = ::fcntl(pair.master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pair.master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(last_os_error());
  }
  return pair;
}

Result<void> resize_pty(int master, uint16_t rows, uint16_t cols) {
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) return fail(last_os_error());
  return {};
}

namespace {

struct ChildArgs {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* directory;
  int terminal_fd;
  volatile int error;  // written by the child when it fails before exec
};

// The kernel's struct sigaction on x86-64 and aarch64 (what rt_sigaction takes).
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

// Runs in the child, which shares our memory (CLONE_VM | CLONE_VFORK) until it execs:
// raw system calls only, nothing that allocates, locks or touches sanitizer state.
__attribute__((no_sanitize_address, no_sanitize_undefined, noinline)) int child_main(void* raw) {
  auto* a = static_cast<ChildArgs*>(raw);
  // Default dispositions first (a handler must never run here), then the empty mask.
  KernelSigaction dfl{};  // SIG_DFL
  for (long sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
  }
  if (::syscall(SYS_setsid) < 0) goto failed;
  if (::syscall(SYS_ioctl, a->terminal_fd, TIOCSCTTY, 0) < 0) goto failed;
  for (int fd = 0; fd <= 2; ++fd) {
    if (a->terminal_fd != fd && ::syscall(SYS_dup2, a->terminal_fd, fd) < 0) goto failed;
    ::syscall(SYS_fcntl, fd, F_SETFD, 0);
  }
  // Nothing else of ours reaches the shell (ours are close-on-exec anyway; this also
  // covers descriptors that libraries opened without it).
  close_descriptors_from(3);
  if (::syscall(SYS_chdir, a->directory) < 0) goto failed;
  {
    unsigned long empty = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof empty);
  }
  ::syscall(SYS_execve, a->program, a->argv, a->envp);
failed:
  a->error = errno != 0 ? errno : EINVAL;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

}  // namespace

Result<pid_t> spawn_on_pty(const LaunchPlan& plan, int terminal_fd) {
  auto argv = c_string_array(plan.argv);
  auto envp = c_string_array(plan.env);
  ChildArgs args{plan.program.c_str(),   argv.data(), envp.data(),
                 plan.directory.c_str(), terminal_fd, 0};

  // The child gets a stack of its own; with CLONE_VFORK we resume only once it has
  // exec'd or failed, so starting a shell never copies this (large) process.
  constexpr size_t kStackSize = 256 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return fail(last_os_error());

  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStackSize,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::munmap(stack, kStackSize);

  if (pid < 0) return fail(os_error_text(clone_error));
  if (args.error != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(args.error));
  }
  return pid;
}

void ShellChild::kill_and_reap() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace tessaryn::terminal_detail
