// Throughput of the agent-run stream path: server-sent events parsed and translated per
// second from an in-memory stream of realistic run events (text deltas, narration, tool
// steps, boundaries), fed in 4 KiB chunks as the network would hand them over.
//
// Prints events/s for: the event-stream parser alone, parser + JSON parsing of each
// event's data (the floor any implementation pays), and the full path with translation.
// Target: full path >= 200,000 events/s. Rates are given against wall time and against
// the thread's CPU time: on a shared, overloaded machine the wall figure mostly measures
// the scheduler, the CPU figure the code.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/json.h"
#include "tzagent/tzagent.h"

using namespace tessaryn;

namespace {

std::string make_stream(size_t* event_count) {
  std::string s;
  size_t n = 0;
  auto add = [&](const Json& j) {
    s += "data: ";
    s += j.dump();
    s += "\n\n";
    ++n;
  };
  const char* words[] = {"the ",     "record ", "field ",  "invoice ",   "was ",
                         "updated ", "and ",    "saved. ", "Next ",      "I ",
                         "will ",    "check ",  "the ",    "customer's "};
  for (uint64_t iter = 0; n < 400000; ++iter) {
    add({{"event", "activity.narration"},
         {"step_id", "n" + std::to_string(iter)},
         {"iteration", iter},
         {"text", "Looking up the customer record"},
         {"timestamp", 1718000000.25 + iter}});
    for (int i = 0; i < 40; ++i) {
      add({{"event", "message.delta"}, {"delta", words[i % 14]}, {"iteration", iter}});
    }
    add({{"event", "tool.started"},
         {"step_id", "s" + std::to_string(iter)},
         {"tool", "records.update"},
         {"preview", {{"record", "INV-2024-0042"}, {"field", "status"}, {"value", "paid"}}},
         {"iteration", iter},
         {"timestamp", 1718000001.5 + iter}});
    add({{"event", "tool.completed"},
         {"step_id", "s" + std::to_string(iter)},
         {"duration", 0.42},
         {"result", {{"ok", true}, {"message", std::string(160, 'r')}}},
         {"error", false},
         {"timestamp", 1718000002.0 + iter}});
    add({{"event", "iteration.boundary"},
         {"iteration", iter},
         {"has_tools", true},
         {"reason", "tool_calls"},
         {"timestamp", 1718000002.5 + iter}});
  }
  s += ": keep-alive\n\ndata: [DONE]\n\n";
  *event_count = n;
  return s;
}

enum class Mode { ParseOnly, ParseJson, Full };

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Timing {
  double wall;
  double cpu;
};

Timing run(const std::string& stream, Mode mode, size_t* events_out, size_t* outputs_out) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = thread_cpu_seconds();
  SseParser parser;
  RunStreamState state;
  std::vector<std::string> ready;
  size_t events = 0, outputs = 0;
  const std::string chat = "chat-1", run_id = "run-1";
  for (size_t at = 0; at < stream.size(); at += 4096) {
    ready.clear();
    parser.feed(std::string_view(stream).substr(at, 4096), ready);
    for (const auto& data : ready) {
      ++events;
      if (mode == Mode::ParseOnly || data == "[DONE]") continue;
      auto parsed = parse_json(data);
      if (!parsed) continue;
      if (mode == Mode::Full)
        outputs += translate_stream_event(chat, run_id, std::move(*parsed), state).size();
    }
  }
  const double c1 = thread_cpu_seconds();
  const auto t1 = std::chrono::steady_clock::now();
  *events_out = events;
  *outputs_out = outputs;
  return {std::chrono::duration<double>(t1 - t0).count(), c1 - c0};
}

}  // namespace

int main() {
  size_t count = 0;
  const std::string stream = make_stream(&count);
  std::printf("stream: %zu events, %.1f MiB\n", count, stream.size() / 1048576.0);

  const struct {
    const char* name;
    Mode mode;
  } modes[] = {{"event-stream parser only", Mode::ParseOnly},
               {"parser + JSON (baseline)", Mode::ParseJson},
               {"parser + JSON + translation", Mode::Full}};
  Timing best[3] = {{1e9, 1e9}, {1e9, 1e9}, {1e9, 1e9}};
  size_t events = 0, outputs = 0;
  for (int rep = 0; rep < 5; ++rep) {
    for (int m = 0; m < 3; ++m) {
      Timing t = run(stream, modes[m].mode, &events, &outputs);
      best[m].wall = std::min(best[m].wall, t.wall);
      best[m].cpu = std::min(best[m].cpu, t.cpu);
    }
  }
  std::printf("%-30s %14s %14s\n", "best of 5", "wall events/s", "CPU events/s");
  for (int m = 0; m < 3; ++m) {
    std::printf("%-30s %14.0f %14.0f\n", modes[m].name, events / best[m].wall,
                events / best[m].cpu);
  }
  std::printf("interface events produced per pass: %zu\n", outputs);
  std::printf("full path / JSON baseline time ratio: wall %.2f, CPU %.2f\n",
              best[2].wall / best[1].wall, best[2].cpu / best[1].cpu);
  std::printf("target >= 200000 events/s: wall %s, CPU %s\n",
              events / best[2].wall >= 200000 ? "met" : "NOT met",
              events / best[2].cpu >= 200000 ? "met" : "NOT met");
  return 0;
}
