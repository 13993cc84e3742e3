// The run client: the transfer loop, the POST of a run and its event stream.
#include "tzagent/client.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/app_handle.h"
#include "core/curl_global.h"

namespace tessaryn {

namespace {

// Events handed to the windows but not yet delivered, per run. Past the high mark the
// run's transfer pauses until the windows have caught up to the low mark, so a fast
// stream cannot pile up events without bound in front of the main thread.
constexpr int kPauseAtInFlight = 512;
constexpr int kResumeAtInFlight = 128;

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

}  // namespace

RunClient::~RunClient() {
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

void RunClient::start(std::unique_ptr<RunTask> run) {
  run->waker = waker_;
  run->parser = SseParser(limits_.event_line);
  run->parser_limit = limits_.event_line;
  run->response_limit = limits_.response;
  {
    std::lock_guard lock(queue_mutex_);
    if (stopping_) return;
    if (!initialised_) {
      initialised_ = true;
      curl_global_once();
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

void RunClient::emit(RunTask& run, const std::string& event, Json payload) {
  run.in_flight->fetch_add(1);
  run.app->emit_all(event, std::move(payload), [flow = run.in_flight, waker = run.waker] {
    if (flow->fetch_sub(1) - 1 == kResumeAtInFlight && waker) waker->wake();
  });
}

void RunClient::emit_aborted(RunTask& run) {
  emit(run, "tzagent-run-error",
       Json{{"chat_id", run.chat_id}, {"run_id", run.run_id}, {"error", "Run aborted by user"}});
}

void RunClient::loop() {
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

RunClient::ActiveMap::iterator RunClient::remove(ActiveMap::iterator it) {
  curl_multi_remove_handle(multi_, it->first);
  return active_.erase(it);
}

// Options every request of a run shares.
std::unique_ptr<CURL, CurlEasyDeleter> RunClient::new_easy(RunTask& run, const std::string& url) {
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

void RunClient::fail_post(std::unique_ptr<RunTask> run, const std::string& why) {
  emit(*run, "tzagent-run-error",
       Json{{"chat_id", run->chat_id}, {"error", "Failed to initiate run: " + why}});
}

void RunClient::begin_post(std::unique_ptr<RunTask> run) {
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

void RunClient::add(std::unique_ptr<RunTask> run) {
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

size_t RunClient::on_post_data(char* ptr, size_t size, size_t n, void* user) {
  RunTask& run = *static_cast<RunTask*>(user);
  if (run.response.size() + size * n > run.response_limit) {
    run.response_too_long = true;
    return 0;  // stops the transfer
  }
  run.response.append(ptr, size * n);
  return size * n;
}

size_t RunClient::on_stream_data(char* ptr, size_t size, size_t n, void* user) {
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
    if (!parsed && parsed.error() == kJsonTooDeep) {
      emit(run, "tzagent-run-error",
           Json{{"chat_id", run.chat_id},
                {"run_id", run.run_id},
                {"error", "Event stream event: " + parsed.error()}});
      run.ended = true;
      return 0;
    }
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

void RunClient::on_done(ActiveMap::iterator it, CURLcode code) {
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

}  // namespace tessaryn
