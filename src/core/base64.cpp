/*
 * Encodes bytes as padded base64 and decodes it strictly. The decoder checks every symbol against
 * a reverse table, requires padding only at the end and in the amount the symbol count implies,
 * and then converts groups of four symbols. A final group of two or three symbols is rejected when
 * its unused low bits are set.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace tessaryn {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each alphabet byte to its 6-bit value and every other byte to -1, which is what the
// validity checks test for.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::string invalid_symbol(unsigned char byte, size_t offset) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Each started 3-byte group yields four characters, so 5 bytes reserve (7/3)*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte is 8 bits: two symbols carry them (the second with four zero bits), then
  // "==".
  if (rest == 1) {
    uint32_t v = p[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t len = text.size();

  // Symbols run up to the first "="; everything after it must be padding too.
  size_t symbols = 0;
  while (symbols < len && p[symbols] != '=') {
    if (kTable[p[symbols]] < 0) return fail(invalid_symbol(p[symbols], symbols));
    ++symbols;
  }
  // Once a "=" has been seen, a non-"=" byte outside the alphabet is reported itself. An alphabet
  // byte blames the first "=" instead, so "QQ=A" gives "Invalid symbol 61, offset 2."
  for (size_t i = symbols; i < len; ++i) {
    if (p[i] != '=') {
      // Padding in the middle of the text: the first "=" is the offending symbol.
      if (kTable[p[i]] < 0) return fail(invalid_symbol(p[i], i));
      return fail(invalid_symbol('=', symbols));
    }
  }
  const size_t padding = len - symbols;
  // A remainder of one symbol cannot hold a whole byte. Remainders of 2 and 3 need 2 and 1 "="
  // respectively, so unpadded "QQ" fails as invalid padding. Empty text passes and decodes to
  // empty.
  const size_t tail = symbols % 4;
  if (tail == 1) return fail("Invalid input length: " + std::to_string(symbols));
  const size_t expected_padding = tail == 0 ? 0 : 4 - tail;
  if (padding != expected_padding) return fail(std::string("Invalid padding"));

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    uint32_t v = (kTable[p[i]] << 18) | (kTable[p[i + 1]] << 12) | (kTable[p[i + 2]] << 6) |
                 kTable[p[i + 3]];
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
  }
  // Two symbols hold 12 bits, of which one byte is used, so the second symbol's low 4 bits must be
  // zero. In "QR==", R has value 17 and is rejected at offset 1.
  if (tail == 2) {
    const int last = kTable[p[i + 1]];
    if (last & 0x0f)
      return fail("Invalid last symbol " + std::to_string(p[i + 1]) + ", offset " +
                  std::to_string(i + 1) + ".");
    out += static_cast<char>((kTable[p[i]] << 2) | (last >> 4));
  } else if (tail == 3) {
    const int last = kTable[p[i + 2]];
    if (last & 0x03)
      return fail("Invalid last symbol " + std::to_string(p[i + 2]) + ", offset " +
                  std::to_string(i + 2) + ".");
    uint32_t v = (kTable[p[i]] << 12) | (kTable[p[i + 1]] << 6) | last;
    out += static_cast<char>(v >> 10);
    out += static_cast<char>((v >> 2) & 0xff);
  }
  return out;
}

}  // namespace tessaryn
