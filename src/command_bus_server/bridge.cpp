// The bus's bridge to the interface: a request that needs a window goes to one window as
// "desktop-command-bus-request" and waits, on the connection's timer and without holding
// a worker, for the window's `command_bus_reply`.
#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "command_bus_server/connection.h"
#include "core/uuid.h"

namespace tessaryn::command_bus {
namespace {

constexpr const char* kBridgeEvent = "desktop-command-bus-request";
constexpr uint64_t kMinWaitMs = 500;

Json error_body(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

}  // namespace

void Connection::bridge(Json event, uint64_t wait_ms) {
  // The reply arrives from another thread and is handled on the strand; so is
  // everything the request does from here on.
  asio::dispatch(strand(),
                 [self = shared_from_this(), event = std::move(event), wait_ms]() mutable {
                   self->bridge_on_strand(std::move(event), wait_ms);
                 });
}

void Connection::bridge_on_strand(Json event, uint64_t wait_ms) {
  auto& state = *ctx_->state;
  const std::string request_id = uuid_v4();
  event["request_id"] = request_id;

  std::weak_ptr<Connection> weak = shared_from_this();
  auto slot = std::make_shared<ReplySlot>([weak](BridgeOutcome outcome) {
    if (auto self = weak.lock()) {
      asio::post(*self->strand_, [self, outcome = std::move(outcome)]() mutable {
        self->finish_bridge(std::move(outcome));
      });
    }
  });
  pending_ = std::make_shared<PendingReply>(slot);
  slot_ = slot;
  request_id_ = request_id;
  wait_ms_ = wait_ms;
  {
    std::shared_ptr<PendingReply> replaced;  // dropped after the lock is released
    std::lock_guard lock(state.pending_mutex);
    auto& entry = state.pending_replies[request_id];
    replaced = std::move(entry);
    entry = pending_;
  }

  auto label = choose_window();
  std::optional<std::string> failure;
  if (!label) {
    failure = "No active Tessaryn Desktop window is available";
  } else {
    window_label_ = *label;
    if (!ctx_->app.emit_to(*label, kBridgeEvent, std::move(event))) {
      failure = "Failed to emit Command Bus request to window '" + *label +
                "': the window is no longer open";
    }
  }
  if (failure) {
    slot->abandon();
    remove_pending();
    respond(503, error_body(*failure));
    return;
  }

  const auto max_wait = static_cast<uint64_t>(ctx_->options.max_bridge_wait.count());
  const uint64_t clamped = std::min(std::max(kMinWaitMs, std::min(wait_ms, max_wait)), max_wait);
  auto& t = timer();
  t.expires_after(std::chrono::milliseconds(clamped));
  t.async_wait(
      asio::bind_executor(strand(), [self = shared_from_this(), slot](const std::error_code& ec) {
        if (!ec) slot->complete(BridgeOutcome{BridgeOutcome::Kind::TimedOut, {}});
      }));
}

// The focused window, else "main", else the first the host lists.
std::optional<std::string> Connection::choose_window() {
  auto labels = ctx_->app.window_labels();
  if (labels.empty()) return std::nullopt;
  for (const auto& l : labels) {
    if (ctx_->app.window_is_focused(l).value_or(false)) return l;
  }
  if (std::find(labels.begin(), labels.end(), "main") != labels.end()) return "main";
  return labels.front();
}

// Removes this request's registry entry (and only ours, should the id have been reused).
void Connection::remove_pending() {
  auto& state = *ctx_->state;
  std::shared_ptr<PendingReply> removed;  // dropped after the lock is released
  {
    std::lock_guard lock(state.pending_mutex);
    auto it = state.pending_replies.find(request_id_);
    if (it != state.pending_replies.end() && it->second == pending_) {
      removed = std::move(it->second);
      state.pending_replies.erase(it);
    }
  }
  pending_.reset();
}

void Connection::finish_bridge(BridgeOutcome outcome) {
  timer().cancel();
  switch (outcome.kind) {
    case BridgeOutcome::Kind::TimedOut:
      remove_pending();
      respond(504, error_body("Timed out waiting for Tessaryn Desktop renderer after " +
                              std::to_string(wait_ms_) + "ms"));
      return;
    case BridgeOutcome::Kind::Closed:
      remove_pending();
      respond(500, error_body("Renderer bridge channel closed before replying"));
      return;
    case BridgeOutcome::Kind::Reply: {
      pending_.reset();
      const CommandBusReply& r = outcome.reply;
      unsigned status = r.status;
      if (status < 200) status = r.ok ? 200 : 500;
      Json body{{"ok", r.ok},
                {"window_label", window_label_},
                {"ui_control_enabled", ctx_->state->ui_control_enabled.load()}};
      if (r.data) body["data"] = *r.data;
      if (r.error) body["error"] = *r.error;
      respond(status, std::move(body));
      return;
    }
  }
}

}  // namespace tessaryn::command_bus
