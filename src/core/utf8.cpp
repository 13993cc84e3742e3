/*
 * Checks UTF-8 by the strict rules (no overlong forms, no surrogates, nothing above U+10FFFF)
 * through one decoder, sequence_at. For a valid sequence it returns the length; for an invalid one
 * it returns how many bytes it spans and whether the input simply ran out. utf8_lossy copies valid
 * sequences and puts U+FFFD in place of each bad span. utf8_valid_prefix and utf8_incomplete_tail
 * find where valid text stops or where a split character begins, and utf8_error_text describes the
 * first failure. append_utf8 goes the other way and encodes one code point.
 */
#include "core/utf8.h"

namespace tessaryn {
namespace {

// Length of the valid sequence starting at i (1..4), or 0 when invalid. `needed` is set
// to the number of bytes a valid sequence would need when the input ends early (the
// prefix so far valid), else to the length of the maximal invalid subsequence.
size_t sequence_at(const unsigned char* p, size_t n, size_t i, size_t& bad_len, bool& truncated) {
  truncated = false;
  bad_len = 1;
  unsigned char c = p[i];
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // After E0 the second byte must be A0 or more, because anything lower is overlong; after ED it
    // must be 9F or less, which keeps out the surrogates D800 to DFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
    // U+10FFFF; leads F5 and up fall to the else branch.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    // The input ends mid-sequence, so bad_len counts the bytes present: E2 82 at the very end
    // gives bad_len 2 with truncated set.
    if (i + k >= n) {
      truncated = true;
      bad_len = k;
      return 0;
    }
    unsigned char b = p[i + k];
    // Only the second byte has the narrowed range; the third and fourth may be any continuation
    // byte.
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The invalid span is the k bytes before the offending byte, which is not consumed: E2 41
      // gives bad_len 1, and 41 is then read again as ASCII.
      bad_len = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    // Fast path for ASCII runs.
    size_t start = i;
    while (i < n && p[i] < 0x80) ++i;
    out.append(bytes.data() + start, i - start);
    if (i >= n) break;
    size_t bad_len;
    bool truncated;
    size_t len = sequence_at(p, n, i, bad_len, truncated);
    if (len > 0) {
      out.append(bytes.data() + i, len);
      i += len;
    } else {
      // This is U+FFFD encoded in UTF-8; bad_len is at least 1, so the loop always moves forward.
      out += "\xEF\xBF\xBD";
      i += bad_len;
    }
  }
  return out;
}

size_t utf8_valid_prefix(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    size_t bad_len;
    bool truncated;
    size_t len = sequence_at(p, n, i, bad_len, truncated);
    // Stops at the first invalid or cut-off sequence, so text ending in half a character reports
    // the length before that character.
    if (len == 0) return i;
    i += len;
  }
  return n;
}

size_t utf8_incomplete_tail(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  // A split character leaves at most three bytes at the end. The first non-continuation byte found
  // going back is its lead.
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    size_t i = n - back;
    if ((p[i] & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
    size_t bad_len;
    bool truncated;
    size_t len = sequence_at(p, n, i, bad_len, truncated);
    // A complete or invalid final character gives 0; only a sequence that is valid so far but cut
    // off returns its byte count, e.g. a trailing F0 9F gives 2.
    return (len == 0 && truncated) ? back : 0;
  }
  // Empty input, or three trailing continuation bytes with no lead within reach, counts as having
  // no incomplete tail.
  return 0;
}

bool utf8_is_valid(std::string_view bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }

std::string utf8_error_text(std::string_view bytes) {
  size_t at = utf8_valid_prefix(bytes);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t bad_len;
  bool truncated;
  sequence_at(p, bytes.size(), at, bad_len, truncated);
  if (truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(at);
  return "invalid utf-8 sequence of " + std::to_string(bad_len) + " bytes from index " +
         std::to_string(at);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two bytes carry 11 bits: U+00E9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Four bytes carry 21 bits; for a scalar value, cp >> 18 is at most 4 and fits the lead's
    // three payload bits.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace tessaryn
