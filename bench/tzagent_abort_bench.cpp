// Abort latency of an agent run: from the tzagent_abort_run call to the "Run aborted by
// user" event, with the run's event stream idle (the server has sent one event and then
// nothing). 100 runs against a real HTTP server on loopback. Target: p50 < 50 ms.
//
// For scale it also prints the round trip of a trivial command through the same
// dispatcher, measured in the same run.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "command_bus_server/state.h"
#include "core/command.h"
#include "core/tasks.h"
#include "fake_app_handle.h"
#include "loopback_http_server.h"
#include "tzagent/tzagent.h"

using namespace tessaryn;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  std::printf("%-34s p50 %7.3f ms  p90 %7.3f ms  max %7.3f ms  (n=%zu)\n", name, at(0.5), at(0.9),
              v.back(), v.size());
}

}  // namespace

int main() {
  testing::FakeAppHandle app;
  TaskRuntime runtime(2);
  auto bus = std::make_shared<CommandBusServerState>(std::string(64, 'a'));
  auto state = make_tzagent_state();
  Dispatcher dispatcher(runtime);
  dispatcher.add(tzagent_commands(state, bus, app, runtime));
  dispatcher.add(
      CommandRow{"noop", CommandExec::Task,
                 [](const Args&, const CallContext&) -> Result<Json> { return Json(); }});

  testing::LoopbackHttpServer server(
      [](const testing::HttpRequest& req, testing::HttpConnection& c) {
        if (req.method == "POST") {
          c.send(testing::http_response(200, "OK", R"({"run_id":"r"})"));
          return;
        }
        c.send(testing::sse_head() + "data: {\"event\":\"message.delta\",\"delta\":\"x\"}\n\n");
        c.wait_peer_closed();
      });

  std::mutex m;
  std::condition_variable cv;
  int deltas = 0;
  std::optional<Clock::time_point> aborted_at;
  app.on_event = [&](const testing::RecordedEvent& e) {
    std::lock_guard lock(m);
    if (e.event == "tzagent-run-message-delta") ++deltas;
    if (e.event == "tzagent-run-error") aborted_at = Clock::now();
    cv.notify_all();
  };

  constexpr int kRuns = 100;
  std::vector<double> latencies;
  for (int i = 0; i < kRuns; ++i) {
    const std::string chat = "chat-" + std::to_string(i);
    dispatcher.call(
        "tzagent_run_request",
        Json{{"data", {{"chat_id", chat}, {"url", server.url("/v1/runs")}, {"body", nullptr}}}});
    {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return deltas == i + 1; })) {
        std::fprintf(stderr, "run %d did not stream\n", i);
        return 1;
      }
      aborted_at.reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the stream go idle
    const auto t0 = Clock::now();
    dispatcher.call("tzagent_abort_run", Json{{"chatId", chat}});
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return aborted_at.has_value(); })) {
      std::fprintf(stderr, "run %d was not aborted\n", i);
      return 1;
    }
    latencies.push_back(ms(*aborted_at - t0));
  }

  std::vector<double> noop;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = Clock::now();
    dispatcher.call("noop", Json::object());
    noop.push_back(ms(Clock::now() - t0));
  }

  report("abort call -> aborted event", latencies);
  report("baseline: no-op command round trip", noop);
  std::sort(latencies.begin(), latencies.end());
  std::printf("target p50 < 50 ms: %s\n", latencies[latencies.size() / 2] < 50 ? "met" : "NOT met");
  server.stop();
  return 0;
}
