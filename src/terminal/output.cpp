#include "terminal/output.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/utf8.h"

namespace tessaryn::terminal_detail {
namespace {

// Shell output is mostly ASCII: skip it eight bytes at a time before the full check.
size_t ascii_prefix(const std::string& bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < n && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::string take_text(std::string& pending) {
  size_t valid = ascii_prefix(pending);
  if (valid < pending.size()) {
    valid += utf8_valid_prefix(std::string_view(pending).substr(valid));
  }
  if (valid == pending.size()) return std::exchange(pending, std::string());
  size_t tail = utf8_incomplete_tail(pending);
  if (tail > 0 && valid == pending.size() - tail) {
    std::string text = pending.substr(0, valid);
    pending.erase(0, valid);
    return text;
  }
  std::string text = utf8_lossy(pending);
  pending.clear();
  return text;
}

}  // namespace tessaryn::terminal_detail

namespace tessaryn::terminal_detail {

void ChunkQueue::push(std::string chunk) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    queued_bytes_ += chunk.size();
    chunks_.push_back(std::move(chunk));
    last_push_ = Clock::now();
    wake = emitter_waiting_ &&
           (emitter_pending_ == 0 || emitter_pending_ + queued_bytes_ >= kFlushBytes);
  }
  if (wake) cv_.notify_one();
}

void ChunkQueue::push_interrupt() {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    chunks_.emplace_back();
    interrupted_ = true;
    wake = emitter_waiting_;
  }
  if (wake) cv_.notify_one();
}

void ChunkQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_one();
}

ChunkQueue::Wait ChunkQueue::wait(size_t pending, std::deque<std::string>& out,
                                  Clock::time_point hold_until) {
  std::unique_lock lock(mutex_);
  auto take = [&](Wait why) {
    for (auto& c : chunks_) out.push_back(std::move(c));
    chunks_.clear();
    queued_bytes_ = 0;
    interrupted_ = false;
    return why;
  };
  emitter_waiting_ = true;
  emitter_pending_ = pending;
  Wait result;
  for (;;) {
    if (closed_) {
      result = take(Wait::Closed);
      break;
    }
    if (!chunks_.empty() &&
        (pending == 0 || interrupted_ || pending + queued_bytes_ >= kFlushBytes)) {
      result = take(Wait::Data);
      break;
    }
    if (pending == 0) {
      cv_.wait(lock);
      continue;
    }
    const auto deadline = std::min(last_push_ + kQuietGap, hold_until);
    if (Clock::now() >= deadline) {
      result = take(Wait::Quiet);
      break;
    }
    cv_.wait_until(lock, deadline);
  }
  emitter_waiting_ = false;
  return result;
}

size_t coalesce_output(ChunkQueue& queue,
                       const std::function<void(std::string text, size_t bytes)>& emit,
                       const std::function<void(size_t dropped)>& interrupted) {
  std::string pending;
  pending.reserve(kFlushBytes);
  auto last_flush = ChunkQueue::Clock::time_point{};
  // When the oldest byte not yet flushed came; unset (max) while nothing is held.
  auto held_since = ChunkQueue::Clock::time_point::max();
  auto flush = [&] {
    if (pending.empty()) return;
    last_flush = ChunkQueue::Clock::now();
    held_since = ChunkQueue::Clock::time_point::max();
    const size_t before = pending.size();
    std::string text = take_text(pending);
    if (pending.capacity() < kFlushBytes) pending.reserve(kFlushBytes);
    if (!text.empty()) emit(std::move(text), before - pending.size());
  };

  std::deque<std::string> batch;
  // Whether `pending` got bytes since the last quiet flush. What a quiet flush leaves
  // (an incomplete character) waits for new input, not for another quiet gap: the
  // emitter then waits as if it held nothing.
  bool fresh = false;
  for (;;) {
    const auto hold_until =
        held_since == ChunkQueue::Clock::time_point::max() ? held_since : held_since + kMaxHold;
    auto why = queue.wait(fresh ? pending.size() : 0, batch, hold_until);
    // Nothing new was pending and nothing was flushed for kEagerGap.
    const bool after_pause =
        (!fresh || pending.empty()) && ChunkQueue::Clock::now() - last_flush >= kEagerGap;
    // Output read before the batch's last interrupt mark is not shown: it is dropped
    // whole instead of being coalesced first.
    size_t last_mark = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].empty()) last_mark = i;
    }
    size_t dropped = 0;
    // Chunk by chunk, so a size flush happens as soon as 32768 bytes are pending.
    for (size_t i = 0; i < batch.size(); ++i) {
      std::string& chunk = batch[i];
      if (chunk.empty()) {
        dropped += pending.size();
        pending.clear();
        held_since = ChunkQueue::Clock::time_point::max();
        fresh = false;
        if (interrupted) interrupted(dropped);
        dropped = 0;
        continue;
      }
      if (i < last_mark) {
        dropped += chunk.size();
        continue;
      }
      if (held_since == ChunkQueue::Clock::time_point::max()) {
        held_since = ChunkQueue::Clock::now();
      }
      pending.append(chunk);
      fresh = true;
      if (pending.size() >= kFlushBytes) flush();
    }
    batch.clear();
    const bool eager = why == ChunkQueue::Wait::Data && after_pause && pending.size() < kEagerBytes;
    if (why == ChunkQueue::Wait::Quiet || eager) {
      flush();
      fresh = false;
    }
    if (why == ChunkQueue::Wait::Closed) {
      flush();
      return pending.size();
    }
  }
}

}  // namespace tessaryn::terminal_detail
