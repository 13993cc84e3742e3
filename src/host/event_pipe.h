// The event queues between the threads that emit events and the main thread that hands
// them to the pages. Each window has its own queue and its own budget of batches in
// flight (handed to its page and not yet acknowledged), so a page that stops taking
// events holds up only itself. Pushing never blocks: emitters that need backpressure
// (terminal output, agent runs) pace themselves on their `delivered` callbacks.
//
// `delivered` runs once every window the event was queued for has acknowledged it or
// let it go (window gone, page not ready, web process gone, pipe closed). A window whose
// page has not acknowledged anything for `stall_after` while it has batches in flight is
// stalled: it stops holding back events that are not its own output (see `owner`), and
// once its queue passes `max_queued_bytes` further such events are dropped for it alone.
// It is no longer stalled as soon as its page acknowledges a batch.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace tessaryn {

// The text of {"event": event, "payload": payload}, the same as dump_json writes it. The
// strings of the payload's top level (terminal output, which is most of what events
// carry) are escaped by a loop that copies runs of plain characters whole, several times
// faster than the general writer; other values go through dump_json.
std::string event_json(const std::string& event, const Json& payload);

// An event whose payload carries a text that grows from one event to the next (an agent's
// answer so far, in each of its delta events): the full text = the text of the event before
// it in the same chain + this event's delta. Within one batch, an event that follows the
// one before it in its chain travels in its compact form, without the text, and the page's
// IPC script puts the text back before any listener sees the event (ipc.cpp), so a long
// answer does not cross to the page once per delta.
struct GrowingText {
  std::string chain;
  size_t base_length = 0;  // the text's length in the chain's event before this one
  size_t length = 0;       // the text's length in this event
  std::string compact;     // this event's JSON without the text
};

// The full JSON of an event whose payload's string `text_key` ends with its string
// `delta_key` (marked with its chain, so the page keeps the text), with its compact form;
// the plain event_json and no compact form when the payload is not like that.
std::pair<std::string, std::shared_ptr<const GrowingText>> growing_event_json(
    const std::string& event, const Json& payload, const std::string& text_key,
    const std::string& delta_key, const std::string& chain);

struct EventBudget {
  size_t max_batch_events = 64;
  size_t max_batch_bytes = 256 << 10;
  size_t max_batches_in_flight = 8;
  size_t max_bytes_in_flight = 2 << 20;  // per window
  std::chrono::milliseconds stall_after{1000};
  size_t max_queued_bytes = 32 << 20;  // per stalled window, for events it does not own
};

// One batch as a window's page receives it: the JSON array text of its events.
struct EventBatch {
  uint64_t id = 0;
  std::string text;
  size_t events = 0;
};

class EventPipe {
 public:
  using Clock = std::chrono::steady_clock;

  explicit EventPipe(EventBudget budget = {}) : budget_(budget) {}
  ~EventPipe() { close(); }
  EventPipe(const EventPipe&) = delete;
  EventPipe& operator=(const EventPipe&) = delete;

  // Main thread, as windows are built and destroyed. Removing a window lets go of
  // everything queued for it or in flight to it.
  void add_window(const std::string& label);
  void remove_window(const std::string& label);

  // Any thread. Queues `json` ({"event":...,"payload":...}) for `target` (none: every
  // window), in order. `owner`: the window whose own output this is (a terminal
  // session's window); that window holds back `delivered` even while stalled. Answers
  // true when the main thread must be asked for a drain (none is pending). After close()
  // the event is dropped and `delivered` runs at once.
  // `growing`: the event's compact form (see GrowingText). `stream`: the output stream
  // the event belongs to (a terminal session), for drop_stream.
  bool push(const std::optional<std::string>& target, std::string json,
            std::function<void()> delivered = {},
            const std::optional<std::string>& owner = std::nullopt,
            std::shared_ptr<const GrowingText> growing = nullptr, std::string stream = {});

  // Any thread. Lets go of the events of `stream` still queued for any window (those
  // handed to a page stay in flight): output the user's interrupt made moot, as the
  // kernel drops a terminal's pending output. Answers how many copies went.
  size_t drop_stream(const std::string& stream);

  // Main thread. Starts a drain pass: pushes from now on ask for another.
  void begin_drain();
  // The window's next batch within its budget; none when nothing is queued or it has no
  // room (the batch then counts as in flight until finish()).
  std::optional<EventBatch> take_batch(const std::string& label,
                                       Clock::time_point now = Clock::now());
  // The page acknowledged the batch (or the call failed): frees its budget.
  void finish(const std::string& label, uint64_t batch_id, Clock::time_point now = Clock::now());
  // Lets go of what is queued for the window (its page cannot take events now).
  void drop_queued(const std::string& label);
  // Lets go of the window's batches in flight (its web process has gone).
  void forget_in_flight(const std::string& label);
  // Marks windows stalled as described above. Answers whether any window still has
  // batches in flight (the caller keeps checking while so).
  bool check_stalls(Clock::time_point now = Clock::now());
  bool stalled(const std::string& label);

  // No more deliveries: everything queued or in flight is let go.
  void close();

 private:
  struct Notice;  // runs `delivered` when the last copy of the event lets go of it
  struct Copy {
    std::shared_ptr<const std::string> json;
    std::shared_ptr<Notice> notice;  // null: this window does not hold the event back
    bool owned = false;
    std::shared_ptr<const GrowingText> growing;
    std::shared_ptr<const std::string> stream;  // null: no stream
  };
  struct InFlight {
    uint64_t id = 0;
    size_t bytes = 0;
    std::vector<Copy> copies;
  };
  struct Window {
    std::deque<Copy> queued;
    size_t queued_bytes = 0;
    std::deque<InFlight> in_flight;
    size_t in_flight_bytes = 0;
    Clock::time_point last_progress{};
    bool stalled = false;
    bool warned = false;
  };

  EventBudget budget_;
  std::mutex mutex_;
  std::map<std::string, Window> windows_;
  uint64_t next_batch_ = 0;
  bool drain_pending_ = false;
  bool closed_ = false;
};

}  // namespace tessaryn
