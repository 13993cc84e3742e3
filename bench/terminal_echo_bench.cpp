// Keystroke echo latency: terminal_send_input of one byte, through the dispatcher and
// the PTY (the terminal echoes it), to the "terminal:data" event that carries the echo.
// A little output after a pause is sent at once (no 4 ms quiet-gap hold), so an echo
// costs the PTY and thread hand-offs only. Prints p50/p99 over 1000 keystrokes, one
// every 2 ms or more. Target: p50 < 5 ms.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "core/tasks.h"
#include "fake_app_handle.h"
#include "terminal/shell_setup.h"
#include "terminal/terminal.h"

using namespace tessaryn;
using Clock = std::chrono::steady_clock;

namespace {

class EchoSink : public tessaryn::testing::EventSinkAppHandle {
 public:
  void emit_all(const std::string& event, Json payload, std::function<void()> delivered) override {
    if (event == "terminal:data") {
      std::lock_guard lock(mutex_);
      text_ += payload["data"].get<std::string>();
      arrived_ = Clock::now();
    }
    cv_.notify_all();
    if (delivered) delivered();
  }
  // Waits until the output holds `n` bytes; answers when the last event came.
  Clock::time_point wait_bytes(size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return text_.size() >= n; });
    return arrived_;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return text_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
  Clock::time_point arrived_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  int keystrokes = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  EchoSink sink;
  TerminalOptions options;
  auto env = terminal_detail::process_environment();
  // A program that reads lines in canonical mode, as a shell waiting at its prompt does:
  // the terminal itself echoes each keystroke.
  auto script = std::filesystem::temp_directory_path() /
                ("tessaryn-echo-bench-" + std::to_string(::getpid()) + ".sh");
  std::ofstream(script) << "#!/bin/sh\nexec cat\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  env.push_back("SHELL=" + script.string());
  options.environment = env;
  auto state = make_terminal_state(sink, options);
  TaskRuntime runtime(2);
  Dispatcher dispatcher(runtime);
  dispatcher.add(terminal_commands(state, sink));

  auto id = dispatcher.call("terminal_create_session", Json::object());
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> ms;
  size_t expected = sink.size();
  for (int i = 0; i < keystrokes; ++i) {
    // A line end every 60 keys keeps cat's line short.
    std::string key = (i % 60 == 59) ? "\r" : std::string(1, static_cast<char>('a' + i % 26));
    auto start = Clock::now();
    auto r = dispatcher.call("terminal_send_input", {{"sessionId", *id}, {"data", key}});
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    // "\r" echoes as "\r\n" and cat then writes the line back.
    expected += key == "\r" ? 2 : 1;
    auto arrived = sink.wait_bytes(expected);
    ms.push_back(std::chrono::duration<double, std::milli>(arrived - start).count());
    if (key == "\r") {
      expected += 61;  // the 59 keys + "\r\n" written back by cat
      sink.wait_bytes(expected);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::printf(
      "keystroke echo latency over %d keys: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms "
      "(target p50 < 5 ms)\n",
      keystrokes, percentile(ms, 0.5), percentile(ms, 0.9), percentile(ms, 0.99));
  std::filesystem::remove(script);
  return 0;
}
