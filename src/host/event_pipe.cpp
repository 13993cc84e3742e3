/*
 * Queues JSON event texts for each registered window and hands them out as batches within byte and
 * count budgets, holding each batch in flight until `finish` confirms it. `push` builds one shared
 * text per event and appends a copy of it to each targeted window's queue, and it tells the caller
 * to wake a drain only when none is pending; `begin_drain` clears that flag. `take_batch` packs
 * queued copies into a JSON array, swapping a growing-text event for its compact form when an
 * earlier event of the same batch already carried the preceding length. `check_stalls` marks
 * windows whose batches stopped progressing and releases their delivery notices; after that, a
 * stalled window's non-owned events are capped by queued bytes. All state sits behind one mutex,
 * and after `close` no window can be added and every push is refused.
 */
#include "host/event_pipe.h"

#include <cstdio>
#include <map>
#include <utility>

#include "core/json.h"

namespace tessaryn {

// The reserve estimate counts the string values' bytes, adds a sixteenth of them for escapes and
// 128 bytes for the frame. For example, one 1600-byte string value reserves the event name's size
// plus 1600 + 100 + 128.
std::string event_json(const std::string& event, const Json& payload) {
  size_t strings = 0;
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) {
      if (value.is_string()) strings += value.get_ref<const std::string&>().size();
    }
  }
  std::string out;
  out.reserve(event.size() + strings + strings / 16 + 128);
  out += "{\"event\":";
  append_json_string(out, event);
  out += ",\"payload\":";
  // Object payloads are written member by member, so string members are escaped directly instead
  // of going through dump_json.
  if (payload.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : payload.items()) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, key);
      out += ':';
      if (value.is_string()) {
        append_json_string(out, value.get_ref<const std::string&>());
      } else {
        out += dump_json(value);
      }
    }
    out += '}';
  } else if (payload.is_string()) {
    append_json_string(out, payload.get_ref<const std::string&>());
  } else {
    out += dump_json(payload);
  }
  out += '}';
  return out;
}

// Returns the plain event and null unless both keys hold strings and the text ends with the delta.
// Otherwise the GrowingText carries a second, compact form without the text key, which the page
// can extend by appending the delta to the text it already has for the chain.
std::pair<std::string, std::shared_ptr<const GrowingText>> growing_event_json(
    const std::string& event, const Json& payload, const std::string& text_key,
    const std::string& delta_key, const std::string& chain) {
  const auto text = payload.is_object() ? payload.find(text_key) : payload.end();
  const auto delta = payload.is_object() ? payload.find(delta_key) : payload.end();
  if (text == payload.end() || delta == payload.end() || !text->is_string() ||
      !delta->is_string() ||
      !text->get_ref<const std::string&>().ends_with(delta->get_ref<const std::string&>())) {
    return {event_json(event, payload), nullptr};
  }
  auto growing = std::make_shared<GrowingText>();
  growing->chain = chain;
  growing->length = text->get_ref<const std::string&>().size();
  // This is the text's length before this delta. For example, text "hello" with delta "lo" gives
  // length 5 and base_length 3.
  growing->base_length = growing->length - delta->get_ref<const std::string&>().size();
  // Both forms name the chain and its keys: {"event":..,"payload":{..},"chain":[id,text,delta]}.
  std::string marker = ",\"chain\":";
  marker += dump_json(Json::array({chain, text_key, delta_key}));
  std::string full = event_json(event, payload);
  // Inserted before the closing '}', so "chain" becomes a top-level member beside "payload".
  full.insert(full.size() - 1, marker);
  Json rest = payload;
  rest.erase(text_key);
  growing->compact = event_json(event, rest);
  // The compact form keeps the delta but drops the full text, and it adds "compact":true.
  growing->compact.insert(growing->compact.size() - 1, marker + ",\"compact\":true");
  return {std::move(full), std::move(growing)};
}

// Runs the `delivered` callback once, when the last shared reference goes away, that is, when
// every copy holding it has been finished, dropped or released. It is non-copyable so that the
// callback cannot run twice.
struct EventPipe::Notice {
  std::function<void()> fn;
  explicit Notice(std::function<void()> f) : fn(std::move(f)) {}
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;
  ~Notice() {
    if (fn) fn();
  }
};

// Copies let go of are destroyed after the lock is released (each function declares
// them before its lock), so `delivered` callbacks never run under the pipe's lock.

void EventPipe::add_window(const std::string& label) {
  // A window added after close is ignored, and try_emplace leaves an existing window with the same
  // label and its queues untouched.
  std::lock_guard lock(mutex_);
  if (!closed_) windows_.try_emplace(label);
}

void EventPipe::remove_window(const std::string& label) {
  // Declared before the lock, so the window's copies, and any notices whose last reference they
  // hold, are destroyed after it is released.
  std::optional<Window> gone;
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    gone = std::move(it->second);
    windows_.erase(it);
  }
}

// Returns true only for the first push since begin_drain, and false after close. `target` limits
// delivery to one window. The owner's copy is marked owned, which exempts it from the stall limits
// and lets it keep its notice.
bool EventPipe::push(const std::optional<std::string>& target, std::string json,
                     std::function<void()> delivered, const std::optional<std::string>& owner,
                     std::shared_ptr<const GrowingText> growing, std::string stream) {
  // One notice is shared by every copy. If no window takes a copy, it is destroyed on return,
  // after the lock goes, and the callback runs at once.
  std::shared_ptr<Notice> notice =
      delivered ? std::make_shared<Notice>(std::move(delivered)) : nullptr;
  auto text = std::make_shared<const std::string>(std::move(json));
  auto stream_key =
      stream.empty() ? nullptr : std::make_shared<const std::string>(std::move(stream));
  const size_t size = text->size();
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  for (auto& [label, w] : windows_) {
    if (target && *target != label) continue;
    Copy copy{text, notice, owner && *owner == label, growing, stream_key};
    // For a stalled window, a non-owned event that would push queued bytes past max_queued_bytes
    // is dropped. The warning prints once until progress resets it. Events that fit are queued
    // without a notice, so they never hold back a delivery callback.
    if (w.stalled && !copy.owned) {
      if (w.queued_bytes + size > budget_.max_queued_bytes) {
        if (!w.warned) {
          w.warned = true;
          std::fprintf(stderr, "[Host] window %s is not taking events; dropping events for it\n",
                       label.c_str());
        }
        continue;
      }
      copy.notice = nullptr;
    }
    w.queued_bytes += size;
    w.queued.push_back(std::move(copy));
  }
  // A notice no window holds runs as `notice` goes, after the lock.
  const bool wake = !drain_pending_;
  // Coalesces wakeups: later pushes return false until begin_drain resets the flag.
  drain_pending_ = true;
  return wake;
}

void EventPipe::begin_drain() {
  std::lock_guard lock(mutex_);
  drain_pending_ = false;
}

// Returns none for an unknown window, an empty queue, or once the in-flight batch count or byte
// total reaches its budget.
std::optional<EventBatch> EventPipe::take_batch(const std::string& label, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  Window& w = it->second;
  if (w.queued.empty() || w.in_flight.size() >= budget_.max_batches_in_flight ||
      w.in_flight_bytes >= budget_.max_bytes_in_flight) {
    return std::nullopt;
  }
  InFlight flight;
  flight.id = ++next_batch_;
  EventBatch batch;
  batch.id = flight.id;
  // The length of each growing text as the batch's last event of its chain carries it.
  std::map<std::string, size_t, std::less<>> lengths;
  while (!w.queued.empty() && flight.copies.size() < budget_.max_batch_events) {
    const Copy& next = w.queued.front();
    const std::string* json = next.json.get();
    const GrowingText* growing = next.growing.get();
    if (growing) {
      // `lengths` holds, per chain, the length the page will have after this batch's earlier
      // events. An event goes compact only when its base equals that length; for example, a
      // previous event of length 3 followed by one with base_length 3. The first event of a chain
      // in a batch is always sent in full.
      auto known = lengths.find(growing->chain);
      if (known != lengths.end() && known->second == growing->base_length) {
        json = &growing->compact;
      }
    }
    const size_t size = json->size();
    // The first event is always taken, so an event larger than max_batch_bytes still goes out
    // alone.
    if (!flight.copies.empty() && flight.bytes + size > budget_.max_batch_bytes) break;
    if (growing) lengths[growing->chain] = growing->length;
    batch.text += batch.text.empty() ? '[' : ',';
    batch.text += *json;
    flight.bytes += size;
    // The full size is subtracted because push added the full size, while flight.bytes counts what
    // was actually sent.
    w.queued_bytes -= next.json->size();
    flight.copies.push_back(std::move(w.queued.front()));
    w.queued.pop_front();
  }
  batch.text += ']';
  batch.events = flight.copies.size();
  // Stall time restarts when a batch leaves a window that had none in flight.
  if (w.in_flight.empty()) w.last_progress = now;
  w.in_flight_bytes += flight.bytes;
  w.in_flight.push_back(std::move(flight));
  return batch;
}

// Ids that match no in-flight batch are ignored. A match counts as progress and clears the stall
// and the warning. Its copies move to `done` and are destroyed after the lock, which runs each
// notice they held the last reference to.
void EventPipe::finish(const std::string& label, uint64_t batch_id, Clock::time_point now) {
  std::vector<Copy> done;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    Window& w = it->second;
    for (auto f = w.in_flight.begin(); f != w.in_flight.end(); ++f) {
      if (f->id != batch_id) continue;
      w.in_flight_bytes -= f->bytes;
      done = std::move(f->copies);
      w.in_flight.erase(f);
      w.last_progress = now;
      w.stalled = false;
      w.warned = false;
      break;
    }
  }
}

// Only the queue is emptied; batches in flight are kept.
void EventPipe::drop_queued(const std::string& label) {
  std::deque<Copy> dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    dropped.swap(it->second.queued);
    it->second.queued_bytes = 0;
  }
}

// Removes queued copies with this stream key from every window and returns how many were removed;
// copies already in flight stay. `dropped` outlives the lock, so notices run after it is released.
size_t EventPipe::drop_stream(const std::string& stream) {
  std::vector<Copy> dropped;
  std::lock_guard lock(mutex_);
  for (auto& [label, w] : windows_) {
    std::erase_if(w.queued, [&](Copy& c) {
      if (!c.stream || *c.stream != stream) return false;
      w.queued_bytes -= c.json->size();
      dropped.push_back(std::move(c));
      return true;
    });
  }
  return dropped.size();
}

// Later finish calls with these batches' ids match nothing; the queue is untouched.
void EventPipe::forget_in_flight(const std::string& label) {
  std::deque<InFlight> dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    dropped.swap(it->second.in_flight);
    it->second.in_flight_bytes = 0;
  }
}

// Returns whether any window still has a batch in flight. A window stalls when no progress has
// come within stall_after, and it is not checked again until finish clears the flag. Its non-owned
// notices are collected and released after the lock, so their callbacks can run without waiting on
// that window; owned copies keep their notices.
bool EventPipe::check_stalls(Clock::time_point now) {
  std::vector<std::shared_ptr<Notice>> released;
  bool any_in_flight = false;
  {
    std::lock_guard lock(mutex_);
    for (auto& [label, w] : windows_) {
      if (w.in_flight.empty()) continue;
      any_in_flight = true;
      if (w.stalled || now - w.last_progress < budget_.stall_after) continue;
      w.stalled = true;
      auto release = [&](Copy& c) {
        if (!c.owned && c.notice) released.push_back(std::move(c.notice));
      };
      for (auto& c : w.queued) release(c);
      for (auto& f : w.in_flight) {
        for (auto& c : f.copies) release(c);
      }
    }
  }
  return any_in_flight;
}

bool EventPipe::stalled(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.stalled;
}

// Windows are swapped out and destroyed after the lock, so every notice they held runs outside it.
void EventPipe::close() {
  std::map<std::string, Window> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(windows_);
  }
}

}  // namespace tessaryn
