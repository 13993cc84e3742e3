/*
 * Trims Unicode white space from both ends of UTF-8 text and lower-cases ASCII letters.
 * trim_whitespace decodes one code point at a time with decode_at, moving forward from the front
 * and backward from the end. It stops at the first character that is not white space or does not
 * decode, so undecodable bytes stay in the result.
 */
#include "core/strings.h"

#include <cstdint>

namespace tessaryn {
namespace {

// Tab through carriage return, space, and the listed wider spaces make up the set the header calls
// White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at text[i]; length 0 when it is not valid UTF-8.
char32_t decode_at(std::string_view text, size_t i, size_t& length) {
  auto b = static_cast<uint8_t>(text[i]);
  length = 0;
  if (b < 0x80) {
    length = 1;
    return b;
  }
  // The lead byte picks the length: 110xxxxx gives two bytes, 1110xxxx three and 11110xxx four,
  // while a stray continuation byte or 0xF8 and above gives 0.
  size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  // 0x7F >> n keeps the lead byte's payload bits; for n = 3 that is 0x0F, the low four bits of
  // 1110xxxx.
  char32_t c = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<uint8_t>(text[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  length = n;
  return c;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t len = 0;
    char32_t c = decode_at(text, start, len);
    if (len == 0 || !is_white_space(c)) break;
    start += len;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    size_t begin = end - 1;
    // Walks back over at most three continuation bytes and never past start, since no character is
    // longer than four bytes.
    while (begin > start && (static_cast<uint8_t>(text[begin]) & 0xC0) == 0x80 && end - begin < 4) {
      --begin;
    }
    size_t len = 0;
    char32_t c = decode_at(text, begin, len);
    // begin + len != end rejects a lead byte whose sequence would end somewhere else, such as one
    // followed by a lone trailing continuation byte.
    if (len == 0 || begin + len != end || !is_white_space(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace tessaryn
