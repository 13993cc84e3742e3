// Agent runs: the interface asks for a run of the local agent runtime, the native side
// POSTs it, reads the run's server-sent-event stream and forwards each stream event to
// every window as interface events ("tzagent-run-*").
//
// All transfers of all runs are driven by one HTTP client: a single libcurl multi handle
// on a thread of its own, so runs share one connection pool and DNS cache, never hold a
// worker of the task runtime, and an abort wakes the transfer loop at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/command.h"
#include "core/json.h"
#include "core/result.h"

namespace tessaryn {

class AppHandle;
class TaskRuntime;
struct CommandBusServerState;

// ---- translation of stream events -------------------------------------------------

// Per-run state of the translation, created empty when a run's stream opens.
struct RunStreamState {
  std::string text;              // assistant text of the current iteration
  uint64_t iteration = 0;        // the service's iteration, advanced past a boundary
  uint64_t narration_count = 0;  // narration steps (received or synthetic) so far
};

// One interface event to emit: (event name, payload object).
using InterfaceEvent = std::pair<std::string, Json>;

// Turns one stream event's data into the interface events to emit, in order. Pure apart
// from `state`; unknown or malformed events yield nothing and leave `state` alone.
std::vector<InterfaceEvent> translate_stream_event(const std::string& chat_id,
                                                   const std::string& run_id, const Json& data,
                                                   RunStreamState& state);
// Same, moving `data` into the payload that carries the whole event.
std::vector<InterfaceEvent> translate_stream_event(const std::string& chat_id,
                                                   const std::string& run_id, Json&& data,
                                                   RunStreamState& state);

// ---- server-sent events ------------------------------------------------------------

// Most bytes of one event-stream line, and of the data of one event: a stream that
// never ends its line must not fill memory.
inline constexpr size_t kMaxEventLine = 16 << 20;
// Most bytes of the answer to the run's POST (it carries only the run id).
inline constexpr size_t kMaxRunResponse = 1 << 20;

// Incremental parser of a text/event-stream body. Bytes may be split anywhere; a leading
// byte-order mark is skipped, lines end in LF, CR or CRLF, the "data" lines of an event
// are joined with LF and the event is dispatched at a blank line. Comments and the
// other fields (event, id, retry) are ignored: only each event's data is kept.
class SseParser {
 public:
  explicit SseParser(size_t max_line = kMaxEventLine) : max_line_(max_line) {}
  // Appends the data of every event completed by `bytes` to `out`. When a line is not
  // valid UTF-8 the stream is broken: parsing stops there (events completed before it
  // are still appended) and failed() turns true.
  void feed(std::string_view bytes, std::vector<std::string>& out);
  std::vector<std::string> feed(std::string_view bytes);
  bool failed() const { return failed_; }
  // Failed because a line, or the data of one event, grew past the limit.
  bool too_long() const { return too_long_; }

 private:
  bool fits(size_t size);
  void process(std::string_view bytes, std::vector<std::string>& out);
  void handle_line(std::string_view line, std::vector<std::string>& out);

  std::string line_;  // an incomplete line carried over to the next chunk
  std::string data_;  // data lines of the current event, each followed by LF
  size_t bom_matched_ = 0;
  bool bom_done_ = false;
  bool pending_cr_ = false;  // the last chunk ended in CR: skip an LF that follows
  bool failed_ = false;
  bool too_long_ = false;
  size_t max_line_;
};

// ---- run request --------------------------------------------------------------------

// The run request as the interface sends it (argument `data` of tzagent_run_request).
struct TzagentRunRequestPayload {
  std::string chat_id;
  std::optional<std::string> run_id;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // for the POST only
  Json body;                                                 // used only when an object
  std::optional<std::string> actual_session_id;              // key `actualSessionId`
  std::optional<std::string> access_token;
  std::optional<std::string> sync_url;  // key `syncUrl`
  std::optional<uint32_t> device_pid;   // accepted, not used
};

// Decodes the `data` argument; the error is the text after the command-surface prefix
// (e.g. "missing field `url`").
Result<TzagentRunRequestPayload> decode_run_request(const Json& data);

// The JSON body POSTed for a run (the interface's body plus the keys the native side
// adds); `bus` may be null.
Json compose_run_body(const TzagentRunRequestPayload& payload, const CommandBusServerState* bus);

// "{base}/runs/{run_id}/events" for the run-creation address `url`.
std::string events_address(std::string_view url, std::string_view run_id);

// "404 Not Found", or "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long code);

// ---- shared state -------------------------------------------------------------------

struct AbortChannel;
class RunClient;

// The sending end of a run's abort signal. Dropping it without sending closes the
// signal: the run then keeps streaming and can no longer be aborted.
class AbortSender {
 public:
  explicit AbortSender(std::shared_ptr<AbortChannel> channel);
  AbortSender(AbortSender&&) noexcept = default;
  AbortSender& operator=(AbortSender&& other) noexcept;
  ~AbortSender();
  // Asks the run to stop if it still listens.
  void send_abort();

 private:
  void close();
  std::shared_ptr<AbortChannel> channel_;
};

inline constexpr std::chrono::milliseconds kRunRequestTimeout = std::chrono::seconds(1800);

struct TzagentState {
  // Abort handles by chat id; the latest run of a chat owns the entry.
  std::mutex runs_mutex;
  std::map<std::string, AbortSender> runs;

  // "{chat_id}:{run_id}" of runs in progress, for duplicate suppression.
  std::mutex active_run_keys_mutex;
  std::set<std::string> active_run_keys;

  // Declared last so that it (and the runs it still drives) goes first: a run's key
  // guard refers to active_run_keys above.
  std::shared_ptr<RunClient> client;

  TzagentState();
  ~TzagentState();
};

// Bounds on what a run keeps in memory; past one the run ends with "tzagent-run-error".
struct RunLimits {
  size_t event_line = kMaxEventLine;
  size_t response = kMaxRunResponse;
};

// `total_timeout` bounds every request from its start to the end of its body (and so a
// run's stream); zero means none.
std::shared_ptr<TzagentState> make_tzagent_state(
    std::chrono::milliseconds total_timeout = kRunRequestTimeout, RunLimits limits = {});

// Rows `tzagent_run_request` then `tzagent_abort_run`. `bus` may be null (no UI control).
std::vector<CommandRow> tzagent_commands(std::shared_ptr<TzagentState> state,
                                         std::shared_ptr<CommandBusServerState> bus, AppHandle& app,
                                         TaskRuntime& runtime);

}  // namespace tessaryn
