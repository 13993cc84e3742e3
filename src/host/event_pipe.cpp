#include "host/event_pipe.h"

namespace tessaryn {

bool EventPipe::push(QueuedEvent event, bool may_block) {
  std::unique_lock lock(mutex_);
  if (may_block) {
    space_.wait(lock, [&] { return closed_ || undelivered_bytes_ < limits_.max_undelivered_bytes; });
  }
  if (closed_) {
    lock.unlock();
    if (event.delivered) event.delivered();
    return false;
  }
  undelivered_bytes_ += event.json.size();
  queue_.push_back(std::move(event));
  if (drain_pending_) return false;
  drain_pending_ = true;
  return true;
}

std::vector<QueuedEvent> EventPipe::take_batch() {
  std::lock_guard lock(mutex_);
  std::vector<QueuedEvent> batch;
  size_t bytes = 0;
  while (!queue_.empty() && batch.size() < limits_.max_batch_events) {
    size_t size = queue_.front().json.size();
    if (!batch.empty() && bytes + size > limits_.max_batch_bytes) break;
    bytes += size;
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (queue_.empty()) drain_pending_ = false;
  return batch;
}

bool EventPipe::has_queued() {
  std::lock_guard lock(mutex_);
  return !queue_.empty();
}

void EventPipe::finish(std::vector<QueuedEvent>& batch) {
  {
    std::lock_guard lock(mutex_);
    // close() already wrote off everything that was outstanding.
    if (!closed_) {
      for (const auto& e : batch) undelivered_bytes_ -= e.json.size();
    }
  }
  space_.notify_all();
  for (auto& e : batch) {
    if (e.delivered) e.delivered();
  }
  batch.clear();
}

void EventPipe::close() {
  std::deque<QueuedEvent> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    undelivered_bytes_ = 0;
  }
  space_.notify_all();
  for (auto& e : dropped) {
    if (e.delivered) e.delivered();
  }
}

std::string batch_for_window(const std::vector<QueuedEvent>& batch, const std::string& label) {
  std::string out;
  for (const auto& e : batch) {
    if (e.target && *e.target != label) continue;
    out += out.empty() ? '[' : ',';
    out += e.json;
  }
  if (!out.empty()) out += ']';
  return out;
}

}  // namespace tessaryn
