// UTF-8 helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaryn {

// Copies bytes to valid UTF-8, replacing each maximal invalid subsequence with U+FFFD
// (the same substitution rule as the Unicode standard's recommended practice).
std::string utf8_lossy(std::string_view bytes);

// Length of the longest valid UTF-8 prefix; npos-free: returns bytes.size() when valid.
size_t utf8_valid_prefix(std::string_view bytes);

// Number of bytes of an incomplete (but so far valid) sequence at the very end of bytes,
// 0..3. Used to hold back a character split across two reads.
size_t utf8_incomplete_tail(std::string_view bytes);

bool utf8_is_valid(std::string_view bytes);

// Appends the UTF-8 encoding of one code point (a scalar value: the caller's to check).
void append_utf8(std::string& out, char32_t cp);

// Describes the first invalid sequence like "invalid utf-8 sequence of 1 bytes from
// index 5" (or "incomplete utf-8 byte sequence from index 5" when the text ends early).
std::string utf8_error_text(std::string_view bytes);

}  // namespace tessaryn
