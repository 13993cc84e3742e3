// The shared task runtime: a multi-threaded worker pool (an asio::io_context run by a
// few threads, so sockets and timers live on it too) and an elastic pool of threads for
// blocking work (shell runs, ripgrep, HTTP streams), so that blocking never starves the
// workers.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaryn {

class TaskRuntime {
 public:
  // workers == 0 picks max(2, hardware threads).
  explicit TaskRuntime(size_t workers = 0);
  ~TaskRuntime();  // stops the workers and joins them; blocking threads are joined too
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs fn on a worker thread.
  void spawn(std::function<void()> fn);
  // Runs fn on a thread for blocking work (reused when idle, created when none is).
  void spawn_blocking(std::function<void()> fn);

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  void blocking_loop();

  asio::io_context io_;
  std::unique_ptr<void, void (*)(void*)> guard_;
  std::vector<std::thread> workers_;

  std::mutex blocking_mutex_;
  std::condition_variable blocking_cv_;
  std::deque<std::function<void()>> blocking_queue_;
  std::vector<std::thread> blocking_threads_;
  size_t blocking_idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tessaryn
