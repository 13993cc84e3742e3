#include "core/tasks.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <chrono>

namespace tessaryn {
namespace {
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
}

TaskRuntime::TaskRuntime(size_t workers)
    : guard_(new WorkGuard(io_.get_executor()), [](void* p) { delete static_cast<WorkGuard*>(p); }) {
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
  {
    std::lock_guard lock(blocking_mutex_);
    stopping_ = true;
  }
  blocking_cv_.notify_all();
  for (auto& t : blocking_threads_) t.join();
}

void TaskRuntime::spawn(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

void TaskRuntime::spawn_blocking(std::function<void()> fn) {
  std::lock_guard lock(blocking_mutex_);
  blocking_queue_.push_back(std::move(fn));
  if (blocking_idle_ >= blocking_queue_.size()) {
    blocking_cv_.notify_one();
  } else {
    blocking_threads_.emplace_back([this] { blocking_loop(); });
  }
}

void TaskRuntime::blocking_loop() {
  std::unique_lock lock(blocking_mutex_);
  for (;;) {
    ++blocking_idle_;
    blocking_cv_.wait(lock, [this] { return stopping_ || !blocking_queue_.empty(); });
    --blocking_idle_;
    if (blocking_queue_.empty()) return;  // stopping
    auto fn = std::move(blocking_queue_.front());
    blocking_queue_.pop_front();
    lock.unlock();
    try {
      fn();
    } catch (...) {
    }
    lock.lock();
  }
}

}  // namespace tessaryn
