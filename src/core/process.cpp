#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "core/env.h"
#include "core/fd.h"
#include "core/io_error.h"

extern char** environ;

namespace tessaryn {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// After the child has ended, how long its pipes are still read: long enough for the
// bytes already written, short enough that a background descendant holding the pipes
// open does not hold the caller.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(200);

// Without posix_spawn_file_actions_addclosefrom_np (glibc before 2.34): close each
// descriptor open now above the standard streams. Ours are all close-on-exec, so one
// opened after this listing is closed at exec anyway.
[[maybe_unused]] void add_close_each_open(posix_spawn_file_actions_t* actions) {
  std::error_code ec;
  std::vector<int> open;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long fd = std::strtol(name.c_str(), &end, 10);
    if (end != name.c_str() && *end == '\0' && fd > 2) open.push_back(static_cast<int>(fd));
  }
  for (int fd : open) posix_spawn_file_actions_addclose(actions, fd);
}

// Keeps the start and the end of a stream that may be longer than its limit.
class CappedSink {
 public:
  explicit CappedSink(std::optional<size_t> limit) : limit_(limit) {}

  void append(const char* data, size_t n) {
    if (!limit_) {
      head_.append(data, n);
      return;
    }
    if (!over_) {
      head_.append(data, n);
      if (head_.size() <= *limit_) return;
      over_ = true;
      tail_ = head_.substr(*limit_ / 2);
      head_.resize(*limit_ / 2);
    } else {
      tail_.append(data, n);
    }
    // Trimmed in steps, so that a long stream is not moved byte by byte.
    if (tail_.size() > 2 * tail_keep() + 65536) trim_tail();
  }

  bool truncated() const { return over_; }

  std::string take() {
    if (!over_) return std::move(head_);
    trim_tail();
    return head_ + "\n[... " + std::to_string(dropped_) + " " + kOutputTruncatedMarker + " ...]\n" +
           tail_;
  }

 private:
  size_t tail_keep() const { return *limit_ - *limit_ / 2; }
  void trim_tail() {
    if (tail_.size() <= tail_keep()) return;
    dropped_ += tail_.size() - tail_keep();
    tail_.erase(0, tail_.size() - tail_keep());
  }

  std::optional<size_t> limit_;
  bool over_ = false;
  std::string head_;
  std::string tail_;
  size_t dropped_ = 0;
};

}  // namespace

std::vector<char*> c_string_array(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::optional<fs::path> find_in_path(const std::string& name, const std::string& search_path) {
  if (name.empty()) return std::nullopt;
  auto runnable = [](const fs::path& candidate) {
    struct stat st {};
    return ::access(candidate.c_str(), X_OK) == 0 && ::stat(candidate.c_str(), &st) == 0 &&
           !S_ISDIR(st.st_mode);
  };
  if (name.find('/') != std::string::npos) {
    if (runnable(name)) return fs::path(name);
    return std::nullopt;
  }
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    fs::path dir = end > start ? fs::path(search_path.substr(start, end - start)) : fs::path(".");
    fs::path candidate = dir / name;
    if (runnable(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> find_program(const std::string& name) {
  return find_in_path(name, env_var("PATH").value_or("/usr/local/bin:/usr/bin:/bin"));
}

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : overrides) {
      if (o.substr(0, o.find('=')) == name) replaced = true;
    }
    if (!replaced) out.push_back(std::move(entry));
  }
  for (const auto& o : overrides) out.push_back(o);
  return out;
}

Result<pid_t> spawn_process(const SpawnSpec& plan) {
  if (plan.argv.empty()) return fail(os_error_text(EINVAL));
  auto program = find_program(plan.argv[0]);
  if (!program) return fail(os_error_text(ENOENT));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int streams[3] = {plan.stdin_fd, plan.stdout_fd, plan.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, streams[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Only the standard streams reach the child: a descriptor some library opened without
  // close-on-exec (or one created between its open and our fcntl) stays ours.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  add_close_each_open(&actions);
#endif
  if (plan.cwd) posix_spawn_file_actions_addchdir_np(&actions, plan.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // SIGPIPE is ignored in this process; the child gets default dispositions back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (plan.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  auto argv = c_string_array(plan.argv);
  std::vector<char*> envp;
  if (plan.env) envp = c_string_array(*plan.env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(),
                             plan.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  return pid;
}

Result<ProcessOutput> run_process(const ProcessSpec& params) {
  UniqueFd out_r, out_w, err_r, err_w;
  auto make_pipe = [](UniqueFd& r, UniqueFd& w) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    r.reset(fds[0]);
    w.reset(fds[1]);
    // The child's end blocks as usual; only our reading end must not.
    ::fcntl(w.get(), F_SETFL, 0);
    return true;
  };
  if (params.capture_stdout && !make_pipe(out_r, out_w)) return fail(last_os_error());
  if (params.capture_stderr && !make_pipe(err_r, err_w)) return fail(last_os_error());

  SpawnSpec plan;
  plan.argv = params.argv;
  plan.cwd = params.cwd;
  plan.env = params.env;
  plan.stdout_fd = out_w.get();
  plan.stderr_fd = err_w.get();
  plan.own_process_group = true;
  auto spawned = spawn_process(plan);
  if (!spawned) return fail(spawned.error());
  const pid_t pid = *spawned;
  out_w.reset();
  err_w.reset();

  // Readable once the child has ended; without pidfd (kernels before 5.3) the loop
  // looks every few milliseconds instead.
  UniqueFd child_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  // A stop request wakes the loop below through this descriptor; the loop, not the
  // requesting thread, signals the group, so the group is never signalled after the child
  // has been reaped (its id could then belong to someone else).
  UniqueFd stop_fd;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (params.stop.stop_possible()) {
    stop_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    on_stop.emplace(params.stop, std::function<void()>([fd = stop_fd.get()] {
                      const uint64_t one = 1;
                      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
                    }));
  }

  ProcessOutput result;
  CappedSink out_sink(params.output_limit), err_sink(params.output_limit);
  const auto deadline = params.timeout ? Clock::now() + *params.timeout : Clock::time_point::max();
  auto drain_until = Clock::time_point::max();
  bool exited = false;
  int status = 0;
  auto try_reap = [&] {
    if (exited) return;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    while (done < 0 && errno == EINTR) done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || done < 0) {
      exited = true;
      drain_until = Clock::now() + kDrainAfterExit;
    }
  };

  char buf[65536];
  for (;;) {
    try_reap();
    if (!out_r && !err_r && exited) break;
    const auto now = Clock::now();
    if (exited && now >= drain_until) break;
    const bool stop = !exited && params.stop.stop_requested();
    if (stop || (!exited && now >= deadline)) {
      ::kill(-pid, SIGKILL);  // the child and everything it started
      (stop ? result.stopped : result.timed_out) = true;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      exited = true;
      drain_until = Clock::now() + kDrainAfterExit;
      continue;
    }

    pollfd fds[4];
    int n = 0;
    if (out_r) fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_r) fds[n++] = {err_r.get(), POLLIN, 0};
    const bool watch_child = !exited && child_fd;
    if (watch_child) fds[n++] = {child_fd.get(), POLLIN, 0};
    if (!exited && stop_fd) fds[n++] = {stop_fd.get(), POLLIN, 0};
    auto until = exited ? drain_until : deadline;
    // Without a descriptor to wait on, look every few milliseconds.
    if (!exited && (!child_fd || (on_stop && !stop_fd))) {
      until = std::min(until, now + std::chrono::milliseconds(20));
    }
    long wait_ms = -1;
    if (until != Clock::time_point::max()) {
      wait_ms =
          std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait_ms));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0 || fds[i].fd == child_fd.get() || fds[i].fd == stop_fd.get()) {
        continue;
      }
      UniqueFd& fd = fds[i].fd == out_r.get() ? out_r : err_r;
      CappedSink& sink = fds[i].fd == out_r.get() ? out_sink : err_sink;
      // Reads what is there now, without waiting for more.
      for (;;) {
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got > 0) {
          sink.append(buf, static_cast<size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 || errno != EAGAIN) fd.reset();
        break;
      }
    }
  }
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  result.truncated = out_sink.truncated() || err_sink.truncated();
  result.out = out_sink.take();
  result.err = err_sink.take();
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv) {
  SpawnSpec plan;
  plan.argv = argv;
  auto pid = spawn_process(plan);
  if (!pid) return pid;
  reap_in_background(*pid);
  return pid;
}

namespace {

// Waits on the children's pidfds (and on a wake-up descriptor for new children); a child
// without a pidfd (kernels before 5.3) is looked at every 100 ms instead.
class ChildReaper {
 public:
  static ChildReaper& instance() {
    static ChildReaper reaper;
    return reaper;
  }

  void adopt(pid_t pid) {
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    {
      std::lock_guard lock(mutex_);
      children_.push_back({pid, std::move(fd)});
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake();
  }

  ~ChildReaper() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Child {
    pid_t pid;
    UniqueFd fd;
  };

  ChildReaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void wake() {
    const uint64_t one = 1;
    if (wake_) (void)!::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      std::erase_if(children_, [](const Child& c) {
        int status = 0;
        pid_t done = ::waitpid(c.pid, &status, WNOHANG);
        while (done < 0 && errno == EINTR) done = ::waitpid(c.pid, &status, WNOHANG);
        return done != 0;  // ended now, or not ours to wait for any more
      });
      std::vector<pollfd> fds;
      if (wake_) fds.push_back({wake_.get(), POLLIN, 0});
      bool look_again = !wake_;
      for (const auto& c : children_) {
        if (c.fd) {
          fds.push_back({c.fd.get(), POLLIN, 0});
        } else {
          look_again = true;
        }
      }
      lock.unlock();
      // The descriptors stay open meanwhile: only this thread removes children.
      (void)::poll(fds.data(), static_cast<nfds_t>(fds.size()), look_again ? 100 : -1);
      uint64_t count = 0;
      if (wake_) (void)!::read(wake_.get(), &count, sizeof count);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::vector<Child> children_;
  UniqueFd wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

void reap_in_background(pid_t pid) { ChildReaper::instance().adopt(pid); }

}  // namespace tessaryn
