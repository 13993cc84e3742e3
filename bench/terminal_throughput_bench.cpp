// Output throughput of terminal sessions: 256 MiB written by a program on the PTY,
// carried through the whole session pipeline (reader thread, coalescing emitter, UTF-8
// check, event payloads) to an event sink that acknowledges delivery at once, against
// the same program's output read from a bare PTY by one thread in the same run.
// Rounds alternate; the figure is the ratio of the medians. Target: >= 0.9x.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/tasks.h"
#include "fake_app_handle.h"
#include "pty_reader.h"
#include "terminal/pty.h"
#include "terminal/shell_setup.h"
#include "terminal/terminal.h"

using namespace tessaryn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBytes = 256u * 1024 * 1024;

// Counts the bytes of "terminal:data" and reports the end of the session.
class CountingSink : public tessaryn::testing::EventSinkAppHandle {
 public:
  void emit_all(const std::string& event, Json payload, std::function<void()> delivered) override {
    {
      std::lock_guard lock(mutex_);
      if (event == "terminal:data") bytes_ += payload["data"].get_ref<const std::string&>().size();
      if (event == "terminal:exit") exited_ = true;
      ++events_;
    }
    cv_.notify_all();
    if (delivered) delivered();
  }
  void wait_exit() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return exited_; });
  }
  void reset() {
    std::lock_guard lock(mutex_);
    bytes_ = 0;
    events_ = 0;
    exited_ = false;
  }
  size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  size_t events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t bytes_ = 0, events_ = 0;
  bool exited_ = false;
};

// The producer: 256 MiB of text without line ends (so the PTY adds nothing).
std::string producer_script(const std::filesystem::path& dir) {
  auto path = dir / "produce.sh";
  std::ofstream(path) << "#!/bin/sh\nexec head -c " << kBytes << " /dev/zero | tr '\\0' x\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

double bare_pty_seconds(const std::string& script, size_t* got) {
  using namespace terminal_detail;
  auto pty = open_pty(24, 80);
  if (!pty) throw std::runtime_error(pty.error());
  LaunchPlan plan{script, {script}, process_environment(), "/"};
  auto start = Clock::now();
  auto pid = spawn_on_pty(plan, pty->terminal.get());
  if (!pid) throw std::runtime_error(pid.error());
  pty->terminal.reset();
  ShellChild child(*pid);
  size_t total = 0;
  bench::read_pty_until_closed(pty->master.get(),
                               [&](std::string_view read) { total += read.size(); });
  *got = total;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double pipeline_seconds(Dispatcher& dispatcher, CountingSink& sink, size_t* got, size_t* events) {
  sink.reset();
  auto start = Clock::now();
  auto id = dispatcher.call("terminal_create_session", Json::object());
  if (!id) throw std::runtime_error(id.error());
  sink.wait_exit();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *got = sink.bytes();
  *events = sink.events();
  return seconds;
}

// CPU seconds this process has used (all threads; the producer is a child, not counted).
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto dir = std::filesystem::temp_directory_path() /
             ("tessaryn-term-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string script = producer_script(dir);

  CountingSink sink;
  TerminalOptions options;
  auto env = terminal_detail::process_environment();
  env.push_back("SHELL=" + script);
  options.environment = env;
  auto state = make_terminal_state(sink, options);
  TaskRuntime runtime(2);
  Dispatcher dispatcher(runtime);
  dispatcher.add(terminal_commands(state, sink));

  std::vector<double> bare, pipeline, bare_cpus, pipe_cpus;
  for (int r = 0; r < rounds; ++r) {
    size_t got = 0, events = 0;
    double cpu = cpu_seconds();
    double b = bare_pty_seconds(script, &got);
    double bare_cpu = cpu_seconds() - cpu;
    std::printf("round %d bare PTY:  %.3f s  %.0f MiB/s  cpu %.2f s  (%zu bytes)\n", r + 1, b,
                got / b / 1048576, bare_cpu, got);
    bare.push_back(b);
    bare_cpus.push_back(bare_cpu);
    cpu = cpu_seconds();
    double p = pipeline_seconds(dispatcher, sink, &got, &events);
    double pipe_cpu = cpu_seconds() - cpu;
    std::printf("round %d pipeline:  %.3f s  %.0f MiB/s  cpu %.2f s  (%zu bytes, %zu events)\n",
                r + 1, p, got / p / 1048576, pipe_cpu, got, events);
    pipeline.push_back(p);
    pipe_cpus.push_back(pipe_cpu);
  }
  double mb = median(bare), mp = median(pipeline);
  std::printf("median bare %.0f MiB/s, pipeline %.0f MiB/s, ratio %.2fx (target >= 0.9x)\n",
              kBytes / mb / 1048576, kBytes / mp / 1048576, mb / mp);
  std::printf(
      "median CPU of this process: bare %.2f s, pipeline %.2f s (wall times on a shared "
      "machine are noisy; CPU shows the pipeline's own cost)\n",
      median(bare_cpus), median(pipe_cpus));
  std::filesystem::remove_all(dir);
  return 0;
}
