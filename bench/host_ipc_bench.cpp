// IPC and event throughput of the real host under a display (run it with
// scripts/test-env). A page invokes a trivial worker-pool command 10,000 times in a row and
// the same number of a command answered directly on the main thread (the bare reply);
// intervals are taken on the native side between consecutive arrivals, which is the full
// round trip page -> native -> page. Then 32 KiB and 256 B events are pushed to the page.
//   host_ipc_bench [calls]
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/tasks.h"
#include "host/host.h"
#include "test_host.h"

using namespace tessaryn;
using Clock = std::chrono::steady_clock;

namespace {

struct Series {
  std::mutex mutex;
  std::vector<Clock::time_point> arrivals;
  void mark() {
    std::lock_guard lock(mutex);
    arrivals.push_back(Clock::now());
  }
  std::pair<double, double> p50_p99_us() {
    std::vector<double> d;
    for (size_t i = 1; i < arrivals.size(); ++i) {
      d.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
    }
    if (d.empty()) return {0, 0};
    std::sort(d.begin(), d.end());
    return {d[d.size() / 2], d[std::min(d.size() - 1, d.size() * 99 / 100)]};
  }
};

const char* kPage = R"(<!doctype html><html><body><script>
const ipc = window.__TESSARYN_IPC__;
(async () => {
  const calls = await ipc.invoke('bench_calls');
  for (let round = 0; round < 2; round++) {
    for (let i = 0; i < calls; i++) await ipc.invoke('bench_main', {});
    for (let i = 0; i < calls; i++) await ipc.invoke('bench_task', {});
  }
  for (const [size, count] of [[32768, 2000], [256, 20000]]) {
    let got = 0;
    const done = new Promise((resolve) => {
      const stop = ipc.listen('bench', (e) => { if (++got === count) { stop(); resolve(); } });
    });
    await ipc.invoke('bench_events', { size, count });
    await done;
    await ipc.invoke('bench_events_done', { size, count });
  }
  await ipc.invoke('bench_finish');
})();
</script></body></html>)";

}  // namespace

int main(int argc, char** argv) {
  const uint32_t calls = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 10000;
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  TaskRuntime runtime;
  Dispatcher dispatcher(runtime);
  Host* host = nullptr;
  Series main_series, task_series;
  Clock::time_point events_start;
  int failures = 0;

  dispatcher.add({"bench_calls", CommandExec::MainThread,
                  [&](const Args&, const CallContext&) -> Result<Json> { return Json(calls); }});
  dispatcher.add(
      {"bench_main", CommandExec::MainThread, [&](const Args&, const CallContext&) -> Result<Json> {
         main_series.mark();
         return Json(nullptr);
       }});
  dispatcher.add(
      {"bench_task", CommandExec::Task, [&](const Args&, const CallContext&) -> Result<Json> {
         task_series.mark();
         return Json(nullptr);
       }});
  dispatcher.add(
      {"bench_events", CommandExec::Task, [&](const Args& a, const CallContext&) -> Result<Json> {
         const auto size = *a.required<uint32_t>("size");
         const auto count = *a.required<uint32_t>("count");
         const std::string text(size, 'x');
         events_start = Clock::now();
         // Emitted from a worker, as subsystems do; the pipe applies backpressure.
         runtime.spawn([&, text, count] {
           for (uint32_t i = 0; i < count; ++i) host->emit_all("bench", Json(text));
         });
         return Json(nullptr);
       }});
  dispatcher.add({"bench_events_done", CommandExec::MainThread,
                  [&](const Args& a, const CallContext&) -> Result<Json> {
                    const double secs =
                        std::chrono::duration<double>(Clock::now() - events_start).count();
                    const auto size = *a.required<uint32_t>("size");
                    const auto count = *a.required<uint32_t>("count");
                    std::printf("events %6u B: %8.0f events/s  (%.1f MB/s)\n", size, count / secs,
                                count * static_cast<double>(size) / secs / 1e6);
                    return Json(nullptr);
                  }});
  dispatcher.add({"bench_finish", CommandExec::MainThread,
                  [&](const Args&, const CallContext&) -> Result<Json> {
                    host->quit();
                    return Json(nullptr);
                  }});

  if (!run_page_host(kPage, dispatcher, host, std::chrono::seconds(600))) return 1;

  // Only the second round counts (the first warms up both paths).
  auto second_half = [calls](Series& s) {
    Series out;
    if (s.arrivals.size() >= 2 * calls) {
      out.arrivals.assign(s.arrivals.begin() + calls, s.arrivals.end());
    }
    return out.p50_p99_us();
  };
  auto [bare50, bare99] = second_half(main_series);
  auto [task50, task99] = second_half(task_series);
  std::printf("invoke, bare main-thread reply: p50 %7.1f us  p99 %7.1f us\n", bare50, bare99);
  std::printf("invoke, worker-pool command:    p50 %7.1f us  p99 %7.1f us\n", task50, task99);
  if (bare50 > 0)
    std::printf("ratio worker/bare: p50 %.2fx  p99 %.2fx\n", task50 / bare50, task99 / bare99);
  return failures;
}
