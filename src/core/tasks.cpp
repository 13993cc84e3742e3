#include "core/tasks.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <chrono>

namespace tessaryn {
namespace {
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
}

TaskRuntime::TaskRuntime(size_t workers, size_t max_blocking,
                         std::chrono::milliseconds blocking_idle_exit)
    : guard_(new WorkGuard(io_.get_executor()), [](void* p) { delete static_cast<WorkGuard*>(p); }),
      max_blocking_(std::max<size_t>(1, max_blocking)),
      blocking_idle_exit_(blocking_idle_exit) {
  if (workers == 0) workers = std::max<size_t>(2, std::thread::hardware_concurrency());
  for (size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A handler that throws must not take the worker down with it.
        }
      }
    });
  }
}

TaskRuntime::~TaskRuntime() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lock(blocking_mutex_);
    stopping_ = true;
    threads.swap(blocking_threads_);
  }
  blocking_cv_.notify_all();
  // Queued work still runs: the threads leave once the queue is empty.
  for (auto& [id, t] : threads) t.join();
}

void TaskRuntime::spawn(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

void TaskRuntime::join_finished_locked(std::vector<std::thread>& out) {
  for (auto id : blocking_finished_) {
    if (auto it = blocking_threads_.find(id); it != blocking_threads_.end()) {
      out.push_back(std::move(it->second));
      blocking_threads_.erase(it);
    }
  }
  blocking_finished_.clear();
}

void TaskRuntime::spawn_blocking(std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(blocking_mutex_);
    join_finished_locked(finished);
    blocking_queue_.push_back(std::move(fn));
    if (blocking_idle_ >= blocking_queue_.size()) {
      blocking_cv_.notify_one();
    } else if (blocking_threads_.size() < max_blocking_) {
      std::thread t([this] { blocking_loop(); });
      const auto id = t.get_id();
      blocking_threads_.emplace(id, std::move(t));
    }
    // Otherwise the work waits for a busy thread to come free.
  }
  for (auto& t : finished) t.join();  // they have left their loop: quick
}

size_t TaskRuntime::blocking_threads() {
  std::lock_guard lock(blocking_mutex_);
  return blocking_threads_.size() - blocking_finished_.size();
}

void TaskRuntime::blocking_loop() {
  std::unique_lock lock(blocking_mutex_);
  for (;;) {
    ++blocking_idle_;
    const bool woken = blocking_cv_.wait_for(
        lock, blocking_idle_exit_, [this] { return stopping_ || !blocking_queue_.empty(); });
    --blocking_idle_;
    if (blocking_queue_.empty()) {
      // Stopping, or idle for too long: leave, to be joined by the next spawn_blocking
      // (or the destructor, which joins every thread it still holds).
      if (!woken && !stopping_) blocking_finished_.push_back(std::this_thread::get_id());
      return;
    }
    auto fn = std::move(blocking_queue_.front());
    blocking_queue_.pop_front();
    lock.unlock();
    try {
      fn();
    } catch (...) {
    }
    fn = nullptr;  // whatever it holds goes before the thread waits again
    lock.lock();
  }
}

}  // namespace tessaryn
