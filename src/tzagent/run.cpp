// The run client and the two commands.
//
// One libcurl multi handle, driven by one thread of its own, carries every request of
// every run: runs share its connection pool and DNS cache (libcurl does not support a
// connection cache shared between threads), none of them holds a worker of the task
// runtime while it streams, and an abort or a resumed delivery wakes the loop at once
// through curl_multi_wakeup. Each run is a small state machine on that thread: POST the
// run, then GET its event stream and translate each event as it arrives.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "command_bus_server/state.h"
#include "core/app_handle.h"
#include "core/tasks.h"
#include "tzagent/tzagent.h"

namespace tessaryn {

// Wakes the transfer loop from any thread; harmless once the loop is gone.
class LoopWaker {
 public:
  void wake() {
    std::lock_guard lock(mutex_);
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }
  void attach(CURLM* multi) {
    std::lock_guard lock(mutex_);
    multi_ = multi;
  }

 private:
  std::mutex mutex_;
  CURLM* multi_ = nullptr;
};

struct AbortChannel {
  explicit AbortChannel(std::shared_ptr<LoopWaker> w) : waker(std::move(w)) {}
  std::atomic<bool> aborted{false};
  std::atomic<bool> receiver_alive{true};
  const std::shared_ptr<LoopWaker> waker;
};

AbortSender::AbortSender(std::shared_ptr<AbortChannel> channel) : channel_(std::move(channel)) {}

AbortSender& AbortSender::operator=(AbortSender&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

AbortSender::~AbortSender() { close(); }

// Dropping the sender closes the signal; the run keeps reading and can no longer be
// stopped, which needs nothing on the run's side.
void AbortSender::close() { channel_.reset(); }

void AbortSender::send_abort() {
  if (channel_ && channel_->receiver_alive.load()) {
    channel_->aborted.store(true);
    if (channel_->waker) channel_->waker->wake();
  }
}

namespace {

// Events handed to the windows but not yet delivered, per run. Past the high mark the
// run's transfer pauses until the windows have caught up to the low mark, so a fast
// stream cannot pile up events without bound in front of the main thread.
constexpr int kPauseAtInFlight = 512;
constexpr int kResumeAtInFlight = 128;

std::once_flag g_curl_init;

struct CurlEasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Removes a run's key from the active set when the run ends, however it ends.
class RunKeyGuard {
 public:
  RunKeyGuard(TzagentState* state, std::string key) : state_(state), key_(std::move(key)) {}
  RunKeyGuard(const RunKeyGuard&) = delete;
  RunKeyGuard& operator=(const RunKeyGuard&) = delete;
  ~RunKeyGuard() {
    if (state_ != nullptr && !key_.empty()) {
      std::lock_guard lock(state_->active_run_keys_mutex);
      state_->active_run_keys.erase(key_);
    }
  }

 private:
  TzagentState* state_;
  std::string key_;
};

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// Visible ASCII, space, tab and bytes of UTF-8 text; no control characters, so a value
// can never end the header line early.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string describe_failure(CURLcode code, const char* errbuf) {
  if (errbuf != nullptr && errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(code);
}

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

}  // namespace

// Everything a run needs, from the request to the end of its stream.
struct RunTask {
  RunTask(TzagentState* state, std::string key) : guard(state, std::move(key)) {}
  ~RunTask() {
    if (abort) abort->receiver_alive.store(false);
  }

  AppHandle* app = nullptr;
  std::string chat_id;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::shared_ptr<AbortChannel> abort;
  RunKeyGuard guard;

  enum class Phase { Post, Stream } phase = Phase::Post;
  std::unique_ptr<CURL, CurlEasyDeleter> easy;
  std::unique_ptr<curl_slist, CurlSlistDeleter> header_list;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string response;  // the POST's response body
  bool response_too_long = false;
  size_t response_limit = kMaxRunResponse;
  std::string run_id;

  SseParser parser;
  size_t parser_limit = kMaxEventLine;
  RunStreamState stream;
  std::vector<std::string> ready;  // events completed by the current chunk
  bool ended = false;              // the stream was ended on our side ([DONE], abort, bad text)
  bool paused = false;
  std::shared_ptr<std::atomic<int>> in_flight = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<LoopWaker> waker;
};

class RunClient {
 public:
  RunClient(std::chrono::milliseconds total_timeout, RunLimits limits)
      : timeout_ms_(total_timeout.count() > 0 ? static_cast<long>(total_timeout.count()) : 0),
        limits_(limits) {}

  ~RunClient() {
    {
      std::lock_guard lock(queue_mutex_);
      stopping_ = true;
    }
    waker_->wake();
    if (thread_.joinable()) thread_.join();
    waker_->attach(nullptr);
    active_.clear();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  std::shared_ptr<LoopWaker> waker() const { return waker_; }

  // Hands a run to the transfer loop. libcurl and the loop are set up by the first run,
  // so application start-up pays nothing for them.
  void start(std::unique_ptr<RunTask> run) {
    run->waker = waker_;
    run->parser = SseParser(limits_.event_line);
    run->parser_limit = limits_.event_line;
    run->response_limit = limits_.response;
    {
      std::lock_guard lock(queue_mutex_);
      if (stopping_) return;
      if (!initialised_) {
        initialised_ = true;
        std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi_ = curl_multi_init();
        if (multi_ != nullptr) {
          waker_->attach(multi_);
          thread_ = std::thread([this] { loop(); });
        }
      }
      if (multi_ != nullptr) queue_.push_back(std::move(run));
    }
    if (run) {
      emit(*run, "tzagent-run-error",
           Json{{"chat_id", run->chat_id},
                {"error", "Failed to initiate run: the HTTP client could not be created"}});
      return;
    }
    waker_->wake();
  }

 private:
  static void emit(RunTask& run, const std::string& event, Json payload) {
    run.in_flight->fetch_add(1);
    run.app->emit_all(event, std::move(payload), [flow = run.in_flight, waker = run.waker] {
      if (flow->fetch_sub(1) - 1 == kResumeAtInFlight && waker) waker->wake();
    });
  }

  static void emit_aborted(RunTask& run) {
    emit(run, "tzagent-run-error",
         Json{{"chat_id", run.chat_id}, {"run_id", run.run_id}, {"error", "Run aborted by user"}});
  }

  void loop() {
    std::vector<std::unique_ptr<RunTask>> incoming;
    for (;;) {
      {
        std::lock_guard lock(queue_mutex_);
        if (stopping_) break;
        incoming.swap(queue_);
      }
      for (auto& run : incoming) begin_post(std::move(run));
      incoming.clear();

      for (auto it = active_.begin(); it != active_.end();) {
        RunTask& run = *it->second;
        if (run.phase == RunTask::Phase::Stream && !run.ended && run.abort->aborted.load()) {
          emit_aborted(run);
          it = remove(it);
          continue;
        }
        if (run.paused && run.in_flight->load() <= kResumeAtInFlight) {
          run.paused = false;
          curl_easy_pause(run.easy.get(), CURLPAUSE_CONT);
        }
        ++it;
      }

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it != active_.end()) on_done(it, msg->data.result);
      }
      // Every reason to act wakes the poll (abort, new run, resumed delivery, stop) and
      // libcurl shortens the wait for its own timers, so an idle loop may sleep long.
      curl_multi_poll(multi_, nullptr, 0, 10000, nullptr);
    }
    for (auto it = active_.begin(); it != active_.end();) it = remove(it);
  }

  using ActiveMap = std::map<CURL*, std::unique_ptr<RunTask>>;

  ActiveMap::iterator remove(ActiveMap::iterator it) {
    curl_multi_remove_handle(multi_, it->first);
    return active_.erase(it);
  }

  // Options every request of a run shares.
  std::unique_ptr<CURL, CurlEasyDeleter> new_easy(RunTask& run, const std::string& url) {
    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    if (!easy) return easy;
    CURL* e = easy.get();
    run.errbuf[0] = '\0';
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, run.errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    if (timeout_ms_ > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms_);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &run);
    return easy;
  }

  void fail_post(std::unique_ptr<RunTask> run, const std::string& why) {
    emit(*run, "tzagent-run-error",
         Json{{"chat_id", run->chat_id}, {"error", "Failed to initiate run: " + why}});
  }

  void begin_post(std::unique_ptr<RunTask> run) {
    curl_slist* list = nullptr;
    bool has_content_type = false;
    for (const auto& [name, value] : run->headers) {
      if (!valid_header_name(name)) {
        curl_slist_free_all(list);
        return fail_post(std::move(run), "invalid HTTP header name `" + name + "`");
      }
      if (!valid_header_value(value)) {
        curl_slist_free_all(list);
        return fail_post(std::move(run), "invalid HTTP header value for `" + name + "`");
      }
      has_content_type = has_content_type || iequals(name, "content-type");
      // "Name;" is how libcurl sends a header with an empty value ("Name:" removes it).
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    if (!has_content_type) list = curl_slist_append(list, "Content-Type: application/json");
    // No "Expect: 100-continue" round trip for larger bodies.
    list = curl_slist_append(list, "Expect:");
    run->header_list.reset(list);

    run->easy = new_easy(*run, run->url);
    if (!run->easy || list == nullptr) {
      return fail_post(std::move(run), "out of memory while preparing the request");
    }
    CURL* e = run->easy.get();
    // The request carries the bus token and the platform's token: it goes to the address
    // the interface named and nowhere else (a redirect answer fails the run).
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(run->body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, run->body.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, run->header_list.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &RunClient::on_post_data);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, run.get());
    add(std::move(run));
  }

  void add(std::unique_ptr<RunTask> run) {
    CURL* e = run->easy.get();
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      if (run->phase == RunTask::Phase::Post) {
        return fail_post(std::move(run), "the request could not be started");
      }
      emit(*run, "tzagent-run-error",
           Json{{"chat_id", run->chat_id},
                {"run_id", run->run_id},
                {"error", "Failed to connect to events stream: the request could not be started"}});
      return;
    }
    active_.emplace(e, std::move(run));
  }

  static size_t on_post_data(char* ptr, size_t size, size_t n, void* user) {
    RunTask& run = *static_cast<RunTask*>(user);
    if (run.response.size() + size * n > run.response_limit) {
      run.response_too_long = true;
      return 0;  // stops the transfer
    }
    run.response.append(ptr, size * n);
    return size * n;
  }

  static size_t on_stream_data(char* ptr, size_t size, size_t n, void* user) {
    RunTask& run = *static_cast<RunTask*>(user);
    const size_t len = size * n;
    if (run.ended) return 0;
    if (run.in_flight->load() >= kPauseAtInFlight) {
      run.paused = true;  // curl hands the same bytes again once resumed
      return CURL_WRITEFUNC_PAUSE;
    }
    run.ready.clear();
    run.parser.feed(std::string_view(ptr, len), run.ready);
    for (const std::string& data : run.ready) {
      if (run.abort->aborted.load()) {
        emit_aborted(run);
        run.ended = true;
        return 0;
      }
      if (data == "[DONE]") {
        run.ended = true;
        return 0;
      }
      auto parsed = parse_json(data);
      if (!parsed) continue;  // not JSON: skipped, the stream goes on
      for (auto& [event, payload] :
           translate_stream_event(run.chat_id, run.run_id, std::move(*parsed), run.stream)) {
        emit(run, event, std::move(payload));
      }
    }
    if (run.parser.too_long()) {
      emit(run, "tzagent-run-error",
           Json{{"chat_id", run.chat_id},
                {"run_id", run.run_id},
                {"error", "Event stream line exceeds the limit of " +
                              std::to_string(run.parser_limit) + " bytes"}});
      run.ended = true;
      return 0;
    }
    if (run.parser.failed()) {  // not UTF-8 text: a broken stream
      run.ended = true;
      return 0;
    }
    return len;
  }

  void on_done(ActiveMap::iterator it, CURLcode code) {
    RunTask& run = *it->second;
    long status = 0;
    curl_easy_getinfo(run.easy.get(), CURLINFO_RESPONSE_CODE, &status);

    if (run.phase == RunTask::Phase::Stream) {
      // A request that got no answer at all never opened the stream; any other ending
      // (stream end, read failure, time-out, our own stop) is silent.
      if (!run.ended && status == 0 && code != CURLE_OK) {
        emit(run, "tzagent-run-error",
             Json{{"chat_id", run.chat_id},
                  {"run_id", run.run_id},
                  {"error",
                   "Failed to connect to events stream: " + describe_failure(code, run.errbuf)}});
      }
      remove(it);
      return;
    }

    if (run.response_too_long) {
      std::unique_ptr<RunTask> owned = std::move(it->second);
      remove(it);
      return fail_post(std::move(owned), "the response exceeds the limit of " +
                                             std::to_string(owned->response_limit) + " bytes");
    }
    if (status == 0) {
      std::string why = describe_failure(code, run.errbuf);
      std::unique_ptr<RunTask> owned = std::move(it->second);
      remove(it);
      return fail_post(std::move(owned), why);
    }
    if (status < 200 || status > 299) {
      emit(run, "tzagent-run-error",
           Json{{"chat_id", run.chat_id},
                {"error", "tzagent server returned status " + status_text(status)}});
      remove(it);
      return;
    }
    // An unreadable or unparsable answer is not an error: the run is "run_default".
    Json answer;
    if (code == CURLE_OK) {
      if (auto parsed = parse_json(run.response)) answer = std::move(*parsed);
    }
    const Json* id = answer.is_object() ? member(answer, "run_id") : nullptr;
    run.run_id = id != nullptr && id->is_string() ? id->get<std::string>() : "run_default";
    run.response.clear();
    run.response.shrink_to_fit();

    std::unique_ptr<RunTask> owned = std::move(it->second);
    remove(it);
    owned->header_list.reset();
    owned->phase = RunTask::Phase::Stream;
    owned->easy = new_easy(*owned, events_address(owned->url, owned->run_id));
    if (!owned->easy) {
      emit(*owned, "tzagent-run-error",
           Json{{"chat_id", owned->chat_id},
                {"run_id", owned->run_id},
                {"error", "Failed to connect to events stream: out of memory"}});
      return;
    }
    curl_easy_setopt(owned->easy.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(owned->easy.get(), CURLOPT_WRITEFUNCTION, &RunClient::on_stream_data);
    curl_easy_setopt(owned->easy.get(), CURLOPT_WRITEDATA, owned.get());
    add(std::move(owned));
  }

  const long timeout_ms_;
  const RunLimits limits_;
  CURLM* multi_ = nullptr;  // set once by the first run, before the loop starts
  const std::shared_ptr<LoopWaker> waker_ = std::make_shared<LoopWaker>();

  std::mutex queue_mutex_;
  std::vector<std::unique_ptr<RunTask>> queue_;
  bool initialised_ = false;
  bool stopping_ = false;
  std::thread thread_;

  ActiveMap active_;  // transfer loop only
};

TzagentState::TzagentState() = default;
TzagentState::~TzagentState() = default;

std::shared_ptr<TzagentState> make_tzagent_state(std::chrono::milliseconds total_timeout,
                                                 RunLimits limits) {
  auto state = std::make_shared<TzagentState>();
  state->client = std::make_shared<RunClient>(total_timeout, limits);
  return state;
}

std::vector<CommandRow> tzagent_commands(std::shared_ptr<TzagentState> state,
                                         std::shared_ptr<CommandBusServerState> bus, AppHandle& app,
                                         TaskRuntime& /*runtime*/) {
  std::vector<CommandRow> rows;
  rows.push_back(
      CommandRow{"tzagent_run_request", CommandExec::Task,
                 [state, bus, app = &app](const Args& args, const CallContext&) -> Result<Json> {
                   auto data = args.required<Json>("data");
                   if (!data) return fail(data.error());
                   auto payload = decode_run_request(*data);
                   if (!payload) {
                     return fail("invalid args `data` for command `" + std::string(args.command()) +
                                 "`: " + payload.error());
                   }

                   std::string key;
                   if (payload->run_id && !is_blank(*payload->run_id)) {
                     key = payload->chat_id + ":" + *payload->run_id;
                     std::lock_guard lock(state->active_run_keys_mutex);
                     // The same run is already in progress.
                     if (!state->active_run_keys.insert(key).second) return Json(nullptr);
                   }
                   auto run = std::make_unique<RunTask>(state.get(), std::move(key));

                   auto channel = std::make_shared<AbortChannel>(state->client->waker());
                   {
                     std::lock_guard lock(state->runs_mutex);
                     state->runs.insert_or_assign(payload->chat_id, AbortSender(channel));
                   }

                   run->app = app;
                   run->abort = std::move(channel);
                   run->chat_id = payload->chat_id;
                   run->url = std::move(payload->url);
                   run->headers = std::move(payload->headers);
                   run->body = dump_json(compose_run_body(*payload, bus.get()));
                   state->client->start(std::move(run));
                   return Json(nullptr);
                 }});
  rows.push_back(CommandRow{"tzagent_abort_run", CommandExec::Task,
                            [state](const Args& args, const CallContext&) -> Result<Json> {
                              auto chat_id = args.required<std::string>("chatId");
                              if (!chat_id) return fail(chat_id.error());
                              std::lock_guard lock(state->runs_mutex);
                              auto it = state->runs.find(*chat_id);
                              if (it == state->runs.end()) return Json(false);
                              it->second.send_abort();
                              state->runs.erase(it);
                              return Json(true);
                            }});
  return rows;
}

}  // namespace tessaryn
