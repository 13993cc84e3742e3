// The per-window event queues: order and routing, the in-flight budget, acknowledgement
// through `delivered`, and a stalled window that falls behind alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "host/event_pipe.h"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using Clock = EventPipe::Clock;

TEST(HostEventPipe, EachWindowGetsItsOwnEventsInOrderAndOneDrainIsAskedFor) {
  EventPipe pipe;
  pipe.add_window("main");
  pipe.add_window("other");
  EXPECT_TRUE(pipe.push(std::nullopt, "1"));
  EXPECT_FALSE(pipe.push("main", "2"));  // a drain is already pending
  EXPECT_FALSE(pipe.push("other", "3"));
  EXPECT_FALSE(pipe.push(std::nullopt, "4"));
  EXPECT_FALSE(pipe.push("gone", "5"));  // no such window: nobody gets it
  pipe.begin_drain();
  auto main = pipe.take_batch("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->text, "[1,2,4]");
  EXPECT_EQ(main->events, 3u);
  auto other = pipe.take_batch("other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->text, "[1,3,4]");
  EXPECT_FALSE(pipe.take_batch("main"));      // nothing queued
  EXPECT_TRUE(pipe.push(std::nullopt, "6"));  // after begin_drain, a new drain is asked for
}

TEST(HostEventPipe, BatchesAndBatchesInFlightStayWithinTheBudget) {
  EventPipe pipe(EventBudget{.max_batch_events = 3,
                             .max_batch_bytes = 10,
                             .max_batches_in_flight = 2,
                             .max_bytes_in_flight = 1 << 20});
  pipe.add_window("w");
  for (int i = 0; i < 5; ++i) pipe.push(std::nullopt, "ab");
  pipe.push(std::nullopt, std::string(50, 'x'));  // larger than a batch: goes alone
  pipe.push(std::nullopt, "y");
  auto b1 = pipe.take_batch("w");
  auto b2 = pipe.take_batch("w");
  ASSERT_TRUE(b1 && b2);
  EXPECT_EQ(b1->events, 3u);  // count limit
  EXPECT_EQ(b2->events, 2u);
  EXPECT_FALSE(pipe.take_batch("w"));  // two in flight: no room until one is acknowledged
  pipe.finish("w", b1->id);
  auto b3 = pipe.take_batch("w");
  ASSERT_TRUE(b3);
  EXPECT_EQ(b3->events, 1u);
  EXPECT_EQ(b3->text.size(), 52u);
  pipe.finish("w", b2->id);
  pipe.finish("w", b2->id);  // a repeated or late completion is harmless
  auto b4 = pipe.take_batch("w");
  ASSERT_TRUE(b4);
  EXPECT_EQ(b4->text, "[y]");

  // The byte budget in flight holds back the next batch too.
  EventPipe bytes(EventBudget{.max_batch_bytes = 100, .max_bytes_in_flight = 100});
  bytes.add_window("w");
  bytes.push(std::nullopt, std::string(60, 'a'));
  bytes.push(std::nullopt, std::string(60, 'b'));
  bytes.push(std::nullopt, "c");
  EXPECT_TRUE(bytes.take_batch("w"));
  EXPECT_TRUE(bytes.take_batch("w"));   // 60 < 100 in flight: one more may go
  EXPECT_FALSE(bytes.take_batch("w"));  // 120 in flight
}

TEST(HostEventPipe, DeliveredWaitsForEveryWindowUntilOneStalls) {
  EventPipe pipe(EventBudget{.stall_after = 1000ms});
  pipe.add_window("a");
  pipe.add_window("b");
  int unowned = 0, owned_by_b = 0, owned_by_a = 0;
  const auto t0 = Clock::now();
  pipe.push(std::nullopt, "1", [&] { ++unowned; });
  pipe.push(
      std::nullopt, "2", [&] { ++owned_by_b; }, "b");
  pipe.push(
      std::nullopt, "3", [&] { ++owned_by_a; }, "a");
  auto a = pipe.take_batch("a", t0);
  auto b = pipe.take_batch("b", t0);
  ASSERT_TRUE(a && b);
  pipe.finish("a", a->id, t0 + 10ms);
  EXPECT_EQ(unowned + owned_by_a + owned_by_b, 0);  // b has not acknowledged yet

  // b's page hangs: after a second it no longer holds back what is not its own.
  EXPECT_TRUE(pipe.check_stalls(t0 + 500ms));
  EXPECT_FALSE(pipe.stalled("b"));
  EXPECT_TRUE(pipe.check_stalls(t0 + 1100ms));
  EXPECT_TRUE(pipe.stalled("b"));
  EXPECT_FALSE(pipe.stalled("a"));
  EXPECT_EQ(unowned, 1);
  EXPECT_EQ(owned_by_a, 1);
  EXPECT_EQ(owned_by_b, 0);  // b's own output waits for b

  // While stalled, new events for everyone are delivered once a has them.
  pipe.push(std::nullopt, "4", [&] { ++unowned; });
  auto a2 = pipe.take_batch("a", t0 + 1200ms);
  ASSERT_TRUE(a2);
  pipe.finish("a", a2->id);
  EXPECT_EQ(unowned, 2);

  // b acknowledges: no longer stalled, its own output is delivered, and it holds back
  // events again.
  pipe.finish("b", b->id, t0 + 1300ms);
  EXPECT_FALSE(pipe.stalled("b"));
  EXPECT_EQ(owned_by_b, 1);
  pipe.push(std::nullopt, "5", [&] { ++unowned; });
  auto a3 = pipe.take_batch("a");
  pipe.finish("a", a3->id);
  EXPECT_EQ(unowned, 2);  // "4" and "5" are still queued for b
}

TEST(HostEventPipe, AStalledWindowDropsOthersEventsPastItsQueueLimit) {
  EventPipe pipe(EventBudget{.max_batch_events = 1, .stall_after = 10ms, .max_queued_bytes = 10});
  pipe.add_window("a");
  pipe.add_window("b");
  const auto t0 = Clock::now();
  pipe.push(std::nullopt, "x");
  auto b = pipe.take_batch("b", t0);
  ASSERT_TRUE(b);
  pipe.check_stalls(t0 + 20ms);
  ASSERT_TRUE(pipe.stalled("b"));
  for (int i = 0; i < 5; ++i) pipe.push(std::nullopt, "abcd");  // 20 bytes, 10 kept for b
  int own = 0;
  pipe.push(
      std::nullopt, "mine", [&] { ++own; }, "b");  // b's own output is never dropped
  pipe.finish("b", b->id);
  std::string seen;
  while (auto next = pipe.take_batch("b")) {
    seen += next->text;
    pipe.finish("b", next->id);
  }
  EXPECT_EQ(seen, "[abcd][abcd][mine]");
  EXPECT_EQ(own, 0);  // a has not taken it yet
  int for_a = 0;
  while (auto next = pipe.take_batch("a")) {
    ++for_a;
    pipe.finish("a", next->id);
  }
  EXPECT_EQ(for_a, 7);  // a missed nothing
  EXPECT_EQ(own, 1);
}

TEST(HostEventPipe, EventsLetGoOfCountAsDelivered) {
  // A window removed, its queue dropped, its web process gone, the pipe closed: each
  // lets go of what it held, and the emitters hear of it.
  EventPipe pipe;
  std::atomic<int> delivered{0};
  auto count = [&] { ++delivered; };
  pipe.add_window("a");
  pipe.add_window("b");
  pipe.push(std::nullopt, "1", count);
  pipe.take_batch("a");
  pipe.remove_window("a");
  EXPECT_EQ(delivered.load(), 0);  // b still holds it
  pipe.drop_queued("b");
  EXPECT_EQ(delivered.load(), 1);

  pipe.push(std::nullopt, "2", count);
  ASSERT_TRUE(pipe.take_batch("b"));
  pipe.forget_in_flight("b");
  EXPECT_EQ(delivered.load(), 2);

  pipe.push(std::nullopt, "3", count);
  pipe.push("nobody", "4", count);  // held by no window: delivered at once
  EXPECT_EQ(delivered.load(), 3);
  pipe.close();
  EXPECT_EQ(delivered.load(), 4);
  EXPECT_FALSE(pipe.push(std::nullopt, "5", count));
  EXPECT_EQ(delivered.load(), 5);
  EXPECT_FALSE(pipe.check_stalls());
}

TEST(HostEventPipe, DroppingAStreamLetsGoOfItsQueuedEventsOnly) {
  // An interrupt drops a session's output still queued in every window; its events in
  // flight, other sessions' and untagged events stay, and each dropped event counts as
  // delivered once no window holds it.
  std::vector<std::string> delivered;  // outlives the pipe, whose end lets go of the rest
  EventPipe pipe;
  pipe.add_window("a");
  pipe.add_window("b");
  auto note = [&](std::string what) { return [&delivered, what] { delivered.push_back(what); }; };
  pipe.push(std::nullopt, "1", note("1"), "a", nullptr, "s1");
  auto first = pipe.take_batch("a");  // 1 in flight to a, still queued for b
  ASSERT_TRUE(first);
  pipe.push(std::nullopt, "2", note("2"), "a", nullptr, "s1");
  pipe.push(std::nullopt, "3", note("3"), "a", nullptr, "s2");
  pipe.push(std::nullopt, "4", note("4"));
  pipe.push(std::nullopt, "5", note("5"), "a", nullptr, "s1");
  // 2 and 5 in both windows and 1 queued for b; a still has 1 in flight.
  EXPECT_EQ(pipe.drop_stream("s1"), 5u);
  EXPECT_EQ(delivered, (std::vector<std::string>{"2", "5"}));
  EXPECT_EQ(pipe.drop_stream("s1"), 0u);
  auto a = pipe.take_batch("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "[3,4]");
  auto b = pipe.take_batch("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->text, "[3,4]");
  pipe.finish("a", first->id);
  EXPECT_EQ(delivered, (std::vector<std::string>{"2", "5", "1"}));
}

// What the page's IPC script does with a batch: a compact event gets its chain's text back.
std::vector<Json> as_page_sees(const std::string& batch) {
  auto events = parse_json(batch);
  EXPECT_TRUE(events.has_value()) << batch;
  std::map<std::string, std::string> texts;
  std::vector<Json> out;
  for (auto& e : *events) {
    if (e.contains("chain")) {
      const std::string id = e["chain"][0], key = e["chain"][1], delta = e["chain"][2];
      if (e.value("compact", false)) {
        EXPECT_TRUE(texts.contains(id)) << "a compact event leads its chain in " << batch;
        e["payload"][key] = texts[id] + e["payload"][delta].get<std::string>();
      }
      texts[id] = e["payload"][key];
    }
    out.push_back(Json{{"event", e["event"]}, {"payload", e["payload"]}});
  }
  return out;
}

TEST(HostEventPipe, AGrowingTextCrossesOncePerBatchAndThePageGetsEveryEventWhole) {
  EventPipe pipe(EventBudget{.max_batch_events = 64, .max_batch_bytes = 1 << 20});
  pipe.add_window("w");
  std::vector<Json> sent;
  std::map<std::string, std::string> full;
  auto delta = [&](const std::string& run, const std::string& piece, std::string* text = nullptr) {
    std::string& t = text ? *text : full[run];
    t += piece;
    Json p{{"run_id", run}, {"delta", piece}, {"fullMessage", t}, {"iteration", 0}};
    auto [json, growing] = growing_event_json("d", p, "fullMessage", "delta", run);
    EXPECT_TRUE(growing);
    pipe.push(std::nullopt, std::move(json), {}, std::nullopt, std::move(growing));
    sent.push_back(Json{{"event", "d"}, {"payload", p}});
  };
  const std::string long_text(10000, 'x');
  delta("a", long_text);
  for (int i = 0; i < 20; ++i) delta("a", "piece " + std::to_string(i) + " \"é\"\n");
  delta("b", "other run");  // another chain in the same batch
  delta("a", "more");
  // A text that does not continue the one before it in its chain (an event was lost):
  // it crosses whole.
  std::string restarted = "started again";
  delta("a", "", &restarted);
  delta("a", "!", &restarted);
  // A payload whose text does not end with its delta has no compact form.
  Json odd{{"run_id", "a"}, {"delta", "zz"}, {"fullMessage", "no"}};
  auto [odd_json, odd_growing] = growing_event_json("d", odd, "fullMessage", "delta", "a");
  EXPECT_FALSE(odd_growing);
  pipe.push(std::nullopt, odd_json);
  sent.push_back(Json{{"event", "d"}, {"payload", odd}});

  auto batch = pipe.take_batch("w");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->events, sent.size());
  const auto seen = as_page_sees(batch->text);
  ASSERT_EQ(seen.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(seen[i], sent[i]) << "event " << i;
  // The long text crossed once (as the first event's delta and text), not once per event.
  EXPECT_LT(batch->text.size(), 3 * long_text.size());

  // A new batch starts every chain over: its first event carries the text.
  delta("a", "next batch");
  auto next = pipe.take_batch("w");
  ASSERT_TRUE(next);
  EXPECT_EQ(as_page_sees(next->text), std::vector<Json>{sent.back()});
  EXPECT_GT(next->text.size(), long_text.size());
}

TEST(HostEventPipe, EventTextIsWhatTheGeneralWriterWrites) {
  // The fast escaping must give the page the very text dump_json gives, including its
  // replacement of invalid UTF-8.
  const std::string strings[] = {
      "",
      "plain text",
      "line\r\nnext\ttab \"quoted\" back\\slash",
      std::string("nul\0byte", 8),
      "\x1b[1;31mred\x1b[0m \x7f \x01\x1f\b\f",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8",  // U+2028 too
      "bad \xFF byte",
      "cut \xE2\x82",
      "surrogate \xED\xA0\x80",
      "overlong \xC0\xAF",
      std::string(40000, 'x') + "\n",
  };
  // Every character that needs escaping, and a two-byte character, at each offset of a
  // run long enough to span three eight-byte words, so each word position is covered.
  std::vector<std::string> placed;
  const std::string specials[] = {"\"", "\\", "\n", "\x1f", std::string(1, '\0'), "\xC3\xA9"};
  for (const auto& special : specials) {
    for (size_t at = 0; at < 24; ++at) {
      std::string run(24, 'a');
      run.replace(at, 1, special);
      placed.push_back(run);
    }
  }
  std::vector<std::string> all(std::begin(strings), std::end(strings));
  all.insert(all.end(), placed.begin(), placed.end());
  for (const auto& text : all) {
    const Json payloads[] = {
        Json{{"data", text}, {"sessionId", "s-1"}},
        Json{{text.substr(0, 12), 1}, {"nested", {{"a", text}}}, {"list", {text, 2, nullptr}}},
        Json(text),
        Json{{"__proto__", {{"polluted", true}}}, {"n", 1.5}, {"none", nullptr}},
        Json(42),
        Json(nullptr),
        Json::array(),
    };
    for (const auto& payload : payloads) {
      Json message = Json::object();
      message["event"] = "terminal:data";
      message["payload"] = payload;
      EXPECT_EQ(event_json("terminal:data", payload), dump_json(message))
          << testing::PrintToString(text);
    }
  }
  EXPECT_EQ(event_json("bad\xFF", Json::object()),
            "{\"event\":\"bad\xEF\xBF\xBD\",\"payload\":{}}");
}

}  // namespace
}  // namespace tessaryn
