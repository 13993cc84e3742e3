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

inline constexpr size_t kFlushBytes = 32768;
inline constexpr std::chrono::milliseconds kQuietGap{4};
// A little output (under kEagerBytes) that comes when nothing new was pending and
// nothing was flushed for kEagerGap is flushed at once: an echoed key or a prompt
// is not held for the quiet gap. Floods read in larger pieces and are not affected, and
// a trickle of small writes costs at most one extra event per kEagerGap.
inline constexpr size_t kEagerBytes = 1024;
inline constexpr std::chrono::milliseconds kEagerGap{2};
// The longest a byte is held waiting for a quiet gap: a program that writes a little
// every millisecond or two never leaves one, and its output must still show promptly.
inline constexpr std::chrono::milliseconds kMaxHold{12};

// Reader -> emitter chunks, first in first out. Unbounded by itself: the reader's flow
// control bounds what can be in it.
//
// The emitter is woken only when it has to act: the first output after a quiet spell,
// enough output for a size flush, the end of the stream, or its quiet-gap deadline
// (measured from the newest chunk). A steady stream of small reads therefore costs a
// wake-up per flush instead of one per read.
class ChunkQueue {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Wait { Data, Quiet, Closed };

  void push(std::string chunk);
  // Marks the point in the stream where the user interrupted the program: handed to the
  // emitter as an empty chunk (a read never makes one), in order with the others.
  void push_interrupt();
  void close();  // no more chunks; those queued are still handed out

  // Emitter side; `pending` is how many bytes it holds. Moves every queued chunk to
  // `out` and answers Data when it holds nothing and output came, or when it must
  // flush for size; Quiet once kQuietGap has passed since the newest chunk or at
  // `hold_until`, whichever comes first; Closed at the end of the stream. An emitter
  // whose pending bytes were already flushed as far as they go passes 0, so it sleeps
  // until new input.
  Wait wait(size_t pending, std::deque<std::string>& out,
            Clock::time_point hold_until = Clock::time_point::max());

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t queued_bytes_ = 0;
  Clock::time_point last_push_{};
  bool closed_ = false;
  bool interrupted_ = false;
  bool emitter_waiting_ = false;
  size_t emitter_pending_ = 0;
};

// Runs until the queue closes: chunks are appended to a pending buffer, which is
// flushed after kQuietGap without a new chunk, kMaxHold after its oldest byte came,
// once it holds kFlushBytes or more, when
// the queue closes, and at once for a little output after a pause (kEagerBytes). Each
// flush that yields text calls `emit(text, bytes_taken)`. At an interrupt mark the output
// read before it and not yet emitted is dropped, as the kernel drops a terminal's pending
// output when the key signals the program, and `interrupted(bytes_dropped)` runs.
// Answers the bytes left pending at the end (an incomplete final character).
size_t coalesce_output(ChunkQueue& queue,
                       const std::function<void(std::string text, size_t bytes)>& emit,
                       const std::function<void(size_t dropped)>& interrupted = {});

}  // namespace tessaryn::terminal_detail
