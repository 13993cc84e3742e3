#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/event_pipe.h"

namespace tessaryn {
namespace {

QueuedEvent ev(std::optional<std::string> target, std::string json,
               std::function<void()> delivered = {}) {
  return QueuedEvent{std::move(target), std::move(json), std::move(delivered)};
}

TEST(HostEventPipe, AsksForOneDrainUntilEmptiedAndKeepsOrder) {
  EventPipe pipe;
  EXPECT_TRUE(pipe.push(ev(std::nullopt, "1"), false));
  EXPECT_FALSE(pipe.push(ev(std::nullopt, "2"), false));  // a drain is already pending
  EXPECT_FALSE(pipe.push(ev("main", "3"), false));
  auto batch = pipe.take_batch();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].json, "1");
  EXPECT_EQ(batch[2].json, "3");
  EXPECT_TRUE(pipe.take_batch().empty());
  // Emptied: the next event wakes the consumer again.
  EXPECT_TRUE(pipe.push(ev(std::nullopt, "4"), false));
}

TEST(HostEventPipe, BatchesRespectCountAndByteLimits) {
  EventPipe pipe(EventPipeLimits{1 << 20, 3, 10});
  for (int i = 0; i < 5; ++i) pipe.push(ev(std::nullopt, "ab"), false);
  EXPECT_EQ(pipe.take_batch().size(), 3u);  // count limit
  EXPECT_TRUE(pipe.has_queued());
  EXPECT_EQ(pipe.take_batch().size(), 2u);
  EXPECT_FALSE(pipe.has_queued());

  // An event larger than the byte limit still goes, alone.
  pipe.push(ev(std::nullopt, std::string(50, 'x')), false);
  pipe.push(ev(std::nullopt, "y"), false);
  EXPECT_EQ(pipe.take_batch().size(), 1u);
  EXPECT_EQ(pipe.take_batch().size(), 1u);
}

TEST(HostEventPipe, EmittersWaitWhileUndeliveredDataIsOverTheLimit) {
  EventPipe pipe(EventPipeLimits{10, 64, 1 << 20});
  std::atomic<int> delivered{0};
  pipe.push(ev(std::nullopt, std::string(10, 'a'), [&] { ++delivered; }), true);

  std::atomic<bool> second_pushed{false};
  std::thread emitter([&] {
    pipe.push(ev(std::nullopt, "b", [&] { ++delivered; }), true);
    second_pushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_pushed.load());  // held back: 10 bytes not yet delivered

  auto batch = pipe.take_batch();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_FALSE(second_pushed.load());  // taken is not delivered
  pipe.finish(batch);
  emitter.join();
  EXPECT_TRUE(second_pushed.load());
  EXPECT_EQ(delivered.load(), 1);

  // The main thread never waits, even over the limit.
  pipe.push(ev(std::nullopt, std::string(100, 'c')), false);
  auto rest = pipe.take_batch();
  EXPECT_EQ(rest.size(), 2u);
  pipe.finish(rest);
  EXPECT_EQ(delivered.load(), 2);
}

TEST(HostEventPipe, CloseReleasesWaitersAndCountsQueuedAsDelivered) {
  EventPipe pipe(EventPipeLimits{1, 64, 1 << 20});
  std::atomic<int> delivered{0};
  pipe.push(ev(std::nullopt, "aa", [&] { ++delivered; }), true);
  auto in_flight = pipe.take_batch();
  pipe.push(ev(std::nullopt, "bb", [&] { ++delivered; }), false);
  std::thread emitter([&] { pipe.push(ev(std::nullopt, "cc", [&] { ++delivered; }), true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pipe.close();
  emitter.join();
  EXPECT_EQ(delivered.load(), 2);  // the queued one and the refused one
  pipe.finish(in_flight);          // a late completion after close is harmless
  EXPECT_EQ(delivered.load(), 3);
  EXPECT_FALSE(pipe.push(ev(std::nullopt, "dd", [&] { ++delivered; }), true));
  EXPECT_EQ(delivered.load(), 4);
}

TEST(HostEventPipe, EachWindowGetsItsOwnEventsInOrder) {
  std::vector<QueuedEvent> batch;
  batch.push_back(ev(std::nullopt, R"({"n":1})"));
  batch.push_back(ev("main", R"({"n":2})"));
  batch.push_back(ev("other", R"({"n":3})"));
  batch.push_back(ev(std::nullopt, R"({"n":4})"));
  EXPECT_EQ(batch_for_window(batch, "main"), R"([{"n":1},{"n":2},{"n":4}])");
  EXPECT_EQ(batch_for_window(batch, "other"), R"([{"n":1},{"n":3},{"n":4}])");
  std::vector<QueuedEvent> only_other;
  only_other.push_back(ev("other", "{}"));
  EXPECT_EQ(batch_for_window(only_other, "main"), "");
}

}  // namespace
}  // namespace tessaryn
