// The queue between threads that emit events and the main thread that hands them to the
// pages. Events keep their order; the main thread takes them in batches (one script call
// per window per batch) and a bounded amount of undelivered data makes emitters on other
// threads wait instead of letting the queue grow without limit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaryn {

struct QueuedEvent {
  std::optional<std::string> target;  // none: every window
  std::string json;                   // {"event":...,"payload":...}
  std::function<void()> delivered;    // may be empty
};

struct EventPipeLimits {
  size_t max_undelivered_bytes = 8 << 20;  // emitters wait above this
  size_t max_batch_events = 64;
  size_t max_batch_bytes = 256 << 10;
};

class EventPipe {
 public:
  explicit EventPipe(EventPipeLimits limits = {}) : limits_(limits) {}

  // Appends an event. With `may_block` (any thread but the main one) waits while the
  // undelivered data is over the limit. Answers true when the consumer must be woken:
  // the pipe had no drain pending. After close() the event is dropped and its
  // `delivered` runs at once.
  bool push(QueuedEvent event, bool may_block);

  // Takes the next events in order, up to the batch limits (at least one when any is
  // queued). When this empties the queue the pipe counts as idle again, so the next push
  // asks for a drain.
  std::vector<QueuedEvent> take_batch();
  bool has_queued();

  // Called once a batch taken earlier has reached every page: frees its share of the
  // limit and wakes waiting emitters. Runs the batch's `delivered` callbacks.
  void finish(std::vector<QueuedEvent>& batch);

  // No more deliveries: waiting and later emitters return at once, queued events count
  // as delivered.
  void close();

 private:
  EventPipeLimits limits_;
  std::mutex mutex_;
  std::condition_variable space_;
  std::deque<QueuedEvent> queue_;
  size_t undelivered_bytes_ = 0;
  bool drain_pending_ = false;
  bool closed_ = false;
};

// The JSON array text of a batch as one window receives it: the events addressed to all
// windows or to `label`, in order. Empty when none is for this window.
std::string batch_for_window(const std::vector<QueuedEvent>& batch, const std::string& label);

}  // namespace tessaryn
