// The one-shot channel between a waiting bridge request (an HTTP connection) and the
// window's `command_bus_reply` (internal to the module).
//
// The waiting side owns a ReplySlot that fires once: with the reply, when the sender is
// dropped without replying ("channel closed"), or on time-out, whichever comes first.
// The registry (`pending_replies`) holds the sending side, PendingReply.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "command_bus_server/state.h"

namespace tessaryn {

struct BridgeOutcome {
  enum class Kind { Reply, Closed, TimedOut };
  Kind kind = Kind::Closed;
  CommandBusReply reply;
};

class ReplySlot {
 public:
  explicit ReplySlot(std::function<void(BridgeOutcome)> on_outcome)
      : on_outcome_(std::move(on_outcome)) {}

  // Hands the outcome over unless one was handed over before; true when this one won.
  bool complete(BridgeOutcome outcome) {
    std::function<void(BridgeOutcome)> fn;
    {
      std::lock_guard lock(mutex_);
      if (!on_outcome_) return false;
      fn = std::move(on_outcome_);
      on_outcome_ = nullptr;
    }
    fn(std::move(outcome));
    return true;
  }
  // The waiter answers by itself (no window, failed emit): later outcomes are dropped.
  void abandon() {
    std::lock_guard lock(mutex_);
    on_outcome_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::function<void(BridgeOutcome)> on_outcome_;
};

class PendingReply {
 public:
  explicit PendingReply(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // Dropped without a reply (replaced in the registry): the waiter learns the channel
  // closed.
  ~PendingReply() {
    if (!sent_.exchange(true)) slot_->complete(BridgeOutcome{BridgeOutcome::Kind::Closed, {}});
  }

  // False when the waiter has already given up; the reply is then dropped.
  bool send(CommandBusReply reply) {
    sent_ = true;
    return slot_->complete(BridgeOutcome{BridgeOutcome::Kind::Reply, std::move(reply)});
  }

 private:
  std::shared_ptr<ReplySlot> slot_;
  std::atomic<bool> sent_{false};
};

}  // namespace tessaryn
