// A session's output path between the PTY reader and the events: the chunk queue, the
// coalescing of chunks into event texts, and UTF-8 seams between reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tessaryn::terminal_detail {

// Takes the text to emit out of `pending`:
// - all of it when it is valid UTF-8;
// - the valid prefix when only an incomplete character ends it (the tail, at most 3
//   bytes, stays pending for the next read to complete);
// - otherwise all of it, each invalid sequence replaced by U+FFFD.
std::string take_text(std::string& pending);

// Reader -> emitter chunks, first in first out. Unbounded by itself: the reader's flow
// control bounds what can be in it.
class ChunkQueue {
 public:
  enum class Pop { Chunk, Timeout, Closed };
  using Clock = std::chrono::steady_clock;

  void push(std::string chunk);
  void close();  // no more chunks; those queued are still handed out
  // Waits for the next chunk, until `deadline` when given.
  Pop pop(std::string& out, std::optional<Clock::time_point> deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool closed_ = false;
};

inline constexpr size_t kFlushBytes = 32768;
inline constexpr std::chrono::milliseconds kQuietGap{4};

// Runs until the queue closes: chunks are appended to a pending buffer, which is
// flushed after kQuietGap without a new chunk, once it holds kFlushBytes or more, and
// when the queue closes. Each flush that yields text calls `emit(text, bytes_taken)`.
// Answers the bytes left pending at the end (an incomplete final character).
size_t coalesce_output(ChunkQueue& queue,
                       const std::function<void(std::string text, size_t bytes)>& emit);

}  // namespace tessaryn::terminal_detail
