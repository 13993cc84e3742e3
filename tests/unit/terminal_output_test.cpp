// How pending PTY bytes become event text at a flush.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "terminal/output.h"

namespace tessaryn::terminal_detail {
namespace {

TEST(TerminalOutputText, KeepsOnlyAnIncompleteFinalCharacterPending) {
  struct Case {
    std::string pending;
    std::string text;
    std::string left;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9", ""},
      {"A\xE2\x82", "A", "\xE2\x82"},        // euro sign cut after two bytes
      {"\xF0\x9F\x98", "", "\xF0\x9F\x98"},  // nothing whole yet: no text
      {"X\xFFY", "X\xEF\xBF\xBDY", ""},      // lone invalid byte
      {"\xFF"
       "A\xE2\x82",
       "\xEF\xBF\xBD"
       "A\xEF\xBF\xBD",
       ""},  // invalid earlier: all of it, lossy
      {"\xC3", "", "\xC3"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string pending = c.pending;
    EXPECT_EQ(take_text(pending), c.text) << testing::PrintToString(c.pending);
    EXPECT_EQ(pending, c.left) << testing::PrintToString(c.pending);
  }
  // A long ASCII run before the cut is still handed over whole.
  std::string pending = std::string(40000, 'a') + "\xE2\x82";
  EXPECT_EQ(take_text(pending), std::string(40000, 'a'));
  EXPECT_EQ(pending, "\xE2\x82");
}

}  // namespace
}  // namespace tessaryn::terminal_detail

namespace tessaryn::terminal_detail {
namespace {

struct Emitted {
  std::vector<std::string> texts;
  size_t bytes = 0;
};

TEST(TerminalOutputCoalescing, SteadyOutputMakesEventsOfAtLeast32KiB) {
  // 100000 bytes in PTY-sized reads, all without a pause.
  std::vector<std::string> chunks;
  for (size_t done = 0; done < 100000; done += 4000) {
    chunks.push_back(std::string(std::min<size_t>(4000, 100000 - done), 'a' + chunks.size() % 26));
  }
  // Everything is queued before the emitter starts, so a loaded machine that pauses a
  // feeding thread cannot open a quiet gap in the middle of the stream.
  ChunkQueue queue;
  for (const auto& c : chunks) queue.push(c);
  queue.close();
  Emitted out;
  coalesce_output(queue, [&](std::string text, size_t bytes) {
    out.texts.push_back(std::move(text));
    out.bytes += bytes;
  });
  std::string all;
  for (const auto& c : chunks) all += c;
  std::string joined;
  for (const auto& t : out.texts) joined += t;
  EXPECT_EQ(joined, all);
  EXPECT_EQ(out.bytes, all.size());
  ASSERT_EQ(out.texts.size(), 3u);  // 36000 + 36000 (the first reads past 32767) + 28000
  for (size_t i = 0; i + 1 < out.texts.size(); ++i) EXPECT_GE(out.texts[i].size(), 32768u);
}

TEST(TerminalOutputCoalescing, QuietGapFlushesAndSeamsStayWhole) {
  // Two bursts 50 ms apart: two events; the euro sign cut between them arrives whole
  // in the second, and an unfinished character at the very end is left over. The first
  // burst is queued before the emitter starts, so it is taken as one.
  ChunkQueue queue;
  queue.push("ab");
  queue.push("c\xE2\x82");
  std::thread feeder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.push(
        "\xAC"
        "d");
    queue.push("\xF0\x9F");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.close();
  });
  Emitted out;
  const size_t left = coalesce_output(queue, [&](std::string text, size_t bytes) {
    out.texts.push_back(std::move(text));
    out.bytes += bytes;
  });
  feeder.join();
  ASSERT_EQ(out.texts.size(), 2u);
  EXPECT_EQ(out.texts[0], "abc");
  EXPECT_EQ(out.texts[1],
            "\xE2\x82\xAC"
            "d");
  EXPECT_EQ(left, 2u);
  EXPECT_EQ(out.bytes, 7u);
}

TEST(TerminalOutputCoalescing, AnInterruptMarkDropsTheOutputReadBeforeIt) {
  // What was read before a mark and not emitted yet (a cut character included) is
  // dropped and counted; output after the last mark follows whole. A mark with nothing
  // before it is passed on as well. "" in a row is a mark.
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {{"flood\n", "more\xE2\x82", "", "^C\n$ "}, {"<mark 12>", "^C\n$ "}},
      {{"flood\n", "", "^C\n$ ", "", "x"}, {"<mark 6>", "<mark 5>", "x"}},
      {{"", "$ "}, {"<mark 0>", "$ "}},
  };
  for (const auto& c : cases) {
    ChunkQueue queue;
    for (const auto& chunk : c.chunks) {
      if (chunk.empty()) {
        queue.push_interrupt();
      } else {
        queue.push(chunk);
      }
    }
    queue.close();
    std::vector<std::string> seen;
    coalesce_output(
        queue, [&](std::string text, size_t) { seen.push_back(std::move(text)); },
        [&](size_t dropped) { seen.push_back("<mark " + std::to_string(dropped) + ">"); });
    EXPECT_EQ(seen, c.seen);
  }

  // Output emitted before the mark stays emitted; what is still held (waiting for the
  // quiet gap) goes. A mark wakes an emitter that is holding pending output.
  ChunkQueue later;
  std::vector<std::string> order;
  std::thread feeder([&] {
    later.push(std::string(2000, 'a'));  // too much to be flushed eagerly
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    later.push_interrupt();
    later.push("y");
    later.close();
  });
  coalesce_output(
      later, [&](std::string text, size_t) { order.push_back(text.substr(0, 1)); },
      [&](size_t dropped) { order.push_back("<mark " + std::to_string(dropped) + ">"); });
  feeder.join();
  std::string joined;
  for (const auto& o : order) joined += o;
  // Held for the quiet gap, then dropped at the mark; on a machine slow enough for the
  // gap to pass first it was emitted before the mark and nothing is dropped.
  EXPECT_TRUE(joined == "<mark 2000>y" || joined == "a<mark 0>y") << joined;
}

TEST(TerminalOutputCoalescing, AStreamWithoutQuietGapsIsStillShownWhileItRuns) {
  // 64 bytes every millisecond for 300 ms (a progress display, a slow log): no quiet
  // gap and never 32 KiB, yet the output must reach the page while it runs, not all at
  // the end.
  ChunkQueue queue;
  std::atomic<bool> feeding{true};
  std::string all;
  std::thread feeder([&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300);
         ++i) {
      std::string chunk(64, static_cast<char>('a' + i % 26));
      all += chunk;
      queue.push(std::move(chunk));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    feeding = false;
    queue.close();
  });
  size_t while_feeding = 0;
  std::string joined;
  coalesce_output(queue, [&](std::string text, size_t) {
    if (feeding) ++while_feeding;
    joined += text;
  });
  feeder.join();
  EXPECT_EQ(joined, all);
  EXPECT_GE(while_feeding, 5u) << "output was held until the stream ended";
}

}  // namespace
}  // namespace tessaryn::terminal_detail

namespace tessaryn::terminal_detail {
namespace {

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(TerminalOutputCoalescing, AnIncompleteCharacterWaitsWithoutSpinning) {
  // The first two bytes of a euro sign, then 600 ms of nothing (a slow link), then the
  // last byte. The emitter (this thread) must sleep through the wait.
  ChunkQueue queue;
  std::vector<std::string> texts;
  std::thread feeder([&] {
    queue.push("x\xE2\x82");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    queue.push("\xAC");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.close();
  });
  const double before = thread_cpu_seconds();
  const size_t left =
      coalesce_output(queue, [&](std::string text, size_t) { texts.push_back(std::move(text)); });
  const double used = thread_cpu_seconds() - before;
  feeder.join();
  EXPECT_LT(used, 0.02) << "the emitter spun while a character was incomplete";
  EXPECT_EQ(texts, (std::vector<std::string>{"x", "\xE2\x82\xAC"}));
  EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace tessaryn::terminal_detail
