// The run client's parts shared by the files of the agent-run module (not part of its
// public header): the transfer loop's wake-up, a run's abort channel and state, and the
// client that drives every run's transfers.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tzagent/tzagent.h"

namespace tessaryn {

class AppHandle;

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

// One libcurl multi handle, driven by one thread of its own, carries every request of
// every run: runs share its connection pool and DNS cache (libcurl does not support a
// connection cache shared between threads), none of them holds a worker of the task
// runtime while it streams, and an abort or a resumed delivery wakes the loop at once
// through curl_multi_wakeup. Each run is a small state machine on that thread: POST the
// run, then GET its event stream and translate each event as it arrives.
class RunClient {
 public:
  RunClient(std::chrono::milliseconds total_timeout, RunLimits limits)
      : timeout_ms_(total_timeout.count() > 0 ? static_cast<long>(total_timeout.count()) : 0),
        limits_(limits) {}

  ~RunClient();

  std::shared_ptr<LoopWaker> waker() const { return waker_; }

  // Hands a run to the transfer loop. libcurl and the loop are set up by the first run,
  // so application start-up pays nothing for them.
  void start(std::unique_ptr<RunTask> run);

 private:
  static void emit(RunTask& run, const std::string& event, Json payload);

  static void emit_aborted(RunTask& run);

  void loop();

  using ActiveMap = std::map<CURL*, std::unique_ptr<RunTask>>;

  ActiveMap::iterator remove(ActiveMap::iterator it);

  // Options every request of a run shares.
  std::unique_ptr<CURL, CurlEasyDeleter> new_easy(RunTask& run, const std::string& url);

  void fail_post(std::unique_ptr<RunTask> run, const std::string& why);

  void begin_post(std::unique_ptr<RunTask> run);

  void add(std::unique_ptr<RunTask> run);

  static size_t on_post_data(char* ptr, size_t size, size_t n, void* user);

  static size_t on_stream_data(char* ptr, size_t size, size_t n, void* user);

  void on_done(ActiveMap::iterator it, CURLcode code);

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

}  // namespace tessaryn
