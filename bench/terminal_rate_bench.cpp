// Baselines for bench/terminal_rate.sh, one round per run, each printing
// "<seconds> <bytes>" on its last line:
//   terminal_rate_bench --pty FILE
//     `cat FILE` on a bare PTY, read by one thread in 16 KiB reads (the session reader's
//     size) with the same UTF-8 check the session's output goes through.
//   terminal_rate_bench --events TOTAL SIZE
//     the host's own event rate: TOTAL bytes as "terminal:data"-shaped events of SIZE
//     bytes, pushed from a worker as fast as the host takes them, to a page whose listener
//     counts them and answers a settled promise (as the terminal screen acknowledges).
//     Needs a display (scripts/test-env).
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/tasks.h"
#include "host/host.h"
#include "pty_reader.h"
#include "terminal/output.h"
#include "terminal/pty.h"
#include "terminal/shell_setup.h"
#include "test_host.h"

using namespace tessaryn;
using Clock = std::chrono::steady_clock;

namespace {

int pty_round(const char* file) {
  using namespace terminal_detail;
  auto pty = open_pty(24, 80);
  if (!pty) {
    std::fprintf(stderr, "%s\n", pty.error().c_str());
    return 1;
  }
  LaunchPlan plan{"/bin/cat", {"cat", file}, process_environment(), "/"};
  const auto start = Clock::now();
  auto pid = spawn_on_pty(plan, pty->terminal.get());
  if (!pid) {
    std::fprintf(stderr, "%s\n", pid.error().c_str());
    return 1;
  }
  pty->terminal.reset();
  ShellChild child(*pid);
  std::string pending;
  size_t total = 0;
  bench::read_pty_until_closed(pty->master.get(), [&](std::string_view read) {
    pending.append(read);
    total += take_text(pending).size();
  });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.6f %zu\n", seconds, total);
  return 0;
}

const char* kPage = R"(<!doctype html><html><body><script>
const ipc = window.__TESSARYN_IPC__;
(async () => {
  const [total, size] = await ipc.invoke('bench_plan');
  let bytes = 0;
  const done = new Promise((resolve) => {
    ipc.listen('terminal:data', (e) => {
      bytes += e.payload.data.length;
      if (bytes >= total) resolve();
      return Promise.resolve();
    });
  });
  await ipc.invoke('bench_start');
  await done;
  await ipc.invoke('bench_done', { bytes });
})();
</script></body></html>)";

int events_round(size_t total, size_t size) {
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  TaskRuntime runtime;
  Dispatcher dispatcher(runtime);
  Host* host = nullptr;
  Clock::time_point start;
  int rc = 1;

  dispatcher.add(
      {"bench_plan", CommandExec::MainThread, [&](const Args&, const CallContext&) -> Result<Json> {
         return Json::array({total, size});
       }});
  dispatcher.add({"bench_start", CommandExec::MainThread,
                  [&](const Args&, const CallContext&) -> Result<Json> {
                    start = Clock::now();
                    runtime.spawn([&] {
                      const std::string text(size, 'x');
                      for (size_t sent = 0; sent < total; sent += size) {
                        Json payload = Json::object();
                        payload["data"] = text;
                        payload["sessionId"] = "00000000-0000-4000-8000-000000000000";
                        host->emit_all("terminal:data", std::move(payload));
                      }
                    });
                    return Json(nullptr);
                  }});
  dispatcher.add({"bench_done", CommandExec::MainThread,
                  [&](const Args& a, const CallContext&) -> Result<Json> {
                    const double seconds =
                        std::chrono::duration<double>(Clock::now() - start).count();
                    std::printf("%.6f %llu\n", seconds,
                                static_cast<unsigned long long>(*a.required<uint64_t>("bytes")));
                    rc = 0;
                    host->quit();
                    return Json(nullptr);
                  }});

  if (!run_page_host(kPage, dispatcher, host, std::chrono::seconds(600))) return 1;
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--pty") == 0) return pty_round(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--events") == 0) {
    return events_round(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
  }
  std::fprintf(stderr, "usage: terminal_rate_bench --pty FILE | --events TOTAL SIZE\n");
  return 2;
}
