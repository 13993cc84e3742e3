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
