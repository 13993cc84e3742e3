#include "terminal/output.h"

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
  {
    std::lock_guard lock(mutex_);
    chunks_.push_back(std::move(chunk));
  }
  cv_.notify_one();
}

void ChunkQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_one();
}

ChunkQueue::Pop ChunkQueue::pop(std::string& out, std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return !chunks_.empty() || closed_; };
  if (deadline) {
    if (!cv_.wait_until(lock, *deadline, ready)) return Pop::Timeout;
  } else {
    cv_.wait(lock, ready);
  }
  if (chunks_.empty()) return Pop::Closed;
  out = std::move(chunks_.front());
  chunks_.pop_front();
  return Pop::Chunk;
}

size_t coalesce_output(ChunkQueue& queue,
                       const std::function<void(std::string text, size_t bytes)>& emit) {
  std::string pending;
  pending.reserve(kFlushBytes);
  auto flush = [&] {
    if (pending.empty()) return;
    const size_t before = pending.size();
    std::string text = take_text(pending);
    if (pending.capacity() < kFlushBytes) pending.reserve(kFlushBytes);
    if (!text.empty()) emit(std::move(text), before - pending.size());
  };

  std::string chunk;
  for (;;) {
    std::optional<ChunkQueue::Clock::time_point> deadline;
    if (!pending.empty()) deadline = ChunkQueue::Clock::now() + kQuietGap;
    auto got = queue.pop(chunk, deadline);
    if (got == ChunkQueue::Pop::Timeout) {
      flush();
      continue;
    }
    if (got == ChunkQueue::Pop::Closed) {
      flush();
      return pending.size();
    }
    pending.append(chunk);
    if (pending.size() >= kFlushBytes) flush();
  }
}

}  // namespace tessaryn::terminal_detail
