// The shared task runtime: a multi-threaded worker pool (an asio::io_context run by a
// few threads, so sockets and timers live on it too) and an elastic pool of threads for
// blocking work (shell runs, ripgrep, HTTP streams), so that blocking never starves the
// workers. Blocking threads are bounded (work past the bound waits its turn) and leave
// once idle for a while, so a burst of blocking work leaves no crowd of threads behind.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaryn {

class TaskRuntime {
 public:
  static constexpr size_t kMaxBlockingThreads = 64;
  static constexpr std::chrono::milliseconds kBlockingIdleExit{10000};

  // workers == 0 picks max(2, hardware threads).
  explicit TaskRuntime(size_t workers = 0, size_t max_blocking = kMaxBlockingThreads,
                       std::chrono::milliseconds blocking_idle_exit = kBlockingIdleExit);
  ~TaskRuntime();  // stops the workers and joins them; blocking threads are joined too
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs fn on a worker thread.
  void spawn(std::function<void()> fn);
  // Runs fn on a thread for blocking work: an idle one, or a new one while there are
  // fewer than max_blocking; otherwise fn waits for the first thread that comes free.
  // (So blocking work must never wait for other blocking work to start.)
  void spawn_blocking(std::function<void()> fn);

  // Threads for blocking work alive now (busy or idle).
  size_t blocking_threads();

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  void blocking_loop();
  void join_finished_locked(std::vector<std::thread>& out);

  asio::io_context io_;
  std::unique_ptr<void, void (*)(void*)> guard_;
  std::vector<std::thread> workers_;

  std::mutex blocking_mutex_;
  std::condition_variable blocking_cv_;
  std::deque<std::function<void()>> blocking_queue_;
  const size_t max_blocking_;
  const std::chrono::milliseconds blocking_idle_exit_;
  std::map<std::thread::id, std::thread> blocking_threads_;
  std::vector<std::thread::id> blocking_finished_;  // left their loop, not joined yet
  size_t blocking_idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tessaryn
