#include "fs_bridge/fuzzy.h"

#include <algorithm>
#include <climits>

#include "fs_bridge/internal.h"

namespace tessaryn::fs_bridge {
namespace {

constexpr int32_t kMatch = 16;
constexpr int32_t kBonusSeparator = 10;  // first character of the path or of a component
constexpr int32_t kBonusWord = 8;        // after "-", "_", ".", a space and the like
constexpr int32_t kBonusCamel = 7;       // an upper-case letter after a lower-case one
constexpr int32_t kBonusName = 6;        // inside the file name
constexpr int32_t kConsecutive = 6;      // right after the previous matched character
constexpr int32_t kNone = INT32_MIN / 4;

// The candidate decoded once: characters as written, lower-cased, and UTF-16 offsets.
struct Decoded {
  std::u32string raw_chars;
  std::u32string lower_chars;
  std::vector<uint32_t> utf16_offsets;
  size_t name_start = 0;  // index of the file name's first character

  size_t size() const { return raw_chars.size(); }
  char32_t raw(size_t j) const { return raw_chars[j]; }
  char32_t lower(size_t j) const { return lower_chars[j]; }
  uint32_t utf16(size_t j) const { return utf16_offsets[j]; }
};

// An ASCII path read in place: one byte, one character, one UTF-16 unit.
struct AsciiText {
  std::string_view text;
  size_t name_start;

  size_t size() const { return text.size(); }
  char32_t raw(size_t j) const { return static_cast<unsigned char>(text[j]); }
  char32_t lower(size_t j) const {
    const char32_t c = raw(j);
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  }
  uint32_t utf16(size_t j) const { return static_cast<uint32_t>(j); }
};

void decode(std::string_view path, size_t name_at, Decoded& d) {
  d.raw_chars.clear();
  d.lower_chars.clear();
  d.utf16_offsets.clear();
  d.name_start = 0;
  uint32_t units = 0;
  for (size_t i = 0; i < path.size();) {
    if (i == name_at) d.name_start = d.raw_chars.size();
    size_t len;
    const char32_t c = decode_utf8_at(path, i, len).value_or(U'\uFFFD');
    d.raw_chars.push_back(c);
    d.lower_chars.push_back(lower_code_point(c));
    d.utf16_offsets.push_back(units);
    units += c >= 0x10000 ? 2 : 1;
    i += len;
  }
}

bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool is_word_char(char32_t c) {
  return is_ascii_lower(c) || is_ascii_upper(c) || (c >= '0' && c <= '9') || c >= 0x80;
}

template <class Text>
int32_t char_score(const Text& d, size_t j) {
  int32_t s = kMatch;
  const char32_t prev = j == 0 ? U'/' : d.raw(j - 1);
  if (prev == U'/') {
    s += kBonusSeparator;
  } else if (!is_word_char(prev)) {
    s += kBonusWord;
  } else if (is_ascii_lower(prev) && is_ascii_upper(d.raw(j))) {
    s += kBonusCamel;
  }
  if (j >= d.name_start) s += kBonusName;
  return s;
}

}  // namespace

FuzzyQuery fuzzy_query(std::string_view query) {
  FuzzyQuery q;
  std::string kept;
  for (size_t i = 0; i < query.size();) {
    size_t len;
    const auto c = decode_utf8_at(query, i, len);
    if (c && !is_unicode_space(*c)) {
      q.chars.push_back(lower_code_point(*c));
      if (q.chars.back() >= 0x80) q.ascii = false;
      kept.append(query.substr(i, len));
    }
    i += len;
  }
  q.mask = fuzzy_mask(unicode_lower(kept));
  return q;
}

uint64_t fuzzy_mask(std::string_view text) {
  uint64_t mask = 0;
  for (const char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80) {
      mask |= uint64_t{1} << 63;
      continue;
    }
    if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
    mask |= uint64_t{1} << (b & 63);
  }
  return mask;
}

namespace {

template <class Text>
std::optional<FuzzyMatch> match_in(const FuzzyQuery& q, const Text& d, bool positions) {
  const size_t m = q.chars.size();
  const size_t n = d.size();

  // Subsequence test first, and the window where each query character can match: no
  // earlier than the greedy match from the left, no later than the one from the right.
  thread_local std::vector<size_t> first, last;
  first.assign(m, 0);
  last.assign(m, 0);
  size_t i = 0;
  for (size_t j = 0; j < n && i < m; ++j) {
    if (d.lower(j) == q.chars[i]) first[i++] = j;
  }
  if (i < m) return std::nullopt;
  i = m;
  for (size_t j = n; j-- > 0 && i > 0;) {
    if (d.lower(j) == q.chars[i - 1]) last[--i] = j;
  }

  // best[i][j]: the best score of q[0..i] with q[i] matched at j. A match reached from the
  // character right before it earns the consecutive bonus; one after a gap of g skipped
  // characters loses g + 2 (3 for opening the gap, 1 for each further one).
  // Row i is only ever looked at in its window [first[i], last[i]], so each row writes
  // every cell of its window and reads the row before through `before`.
  thread_local std::vector<int32_t> prev, cur;
  thread_local std::vector<int16_t> from;  // only with positions
  if (prev.size() < n) prev.resize(n), cur.resize(n);
  if (positions) from.assign(m * n, -1);
  for (size_t j = first[0]; j <= last[0]; ++j) {
    prev[j] = d.lower(j) == q.chars[0] ? char_score(d, j) : kNone;
  }
  for (i = 1; i < m; ++i) {
    const size_t lo = first[i - 1], hi = last[i - 1];
    auto before = [&](size_t k) { return k >= lo && k <= hi ? prev[k] : kNone; };
    int32_t gap_best = kNone;  // max over k <= j-2 of prev[k] + k
    int32_t gap_from = -1;
    // From just after the previous character's earliest match, so that every earlier
    // match of it is weighed for the gap.
    for (size_t j = lo + 1; j <= last[i]; ++j) {
      if (j >= 2) {
        const int32_t p = before(j - 2);
        if (p != kNone && p + static_cast<int32_t>(j - 2) > gap_best) {
          gap_best = p + static_cast<int32_t>(j - 2), gap_from = static_cast<int32_t>(j - 2);
        }
      }
      if (j < first[i]) continue;
      cur[j] = kNone;
      if (d.lower(j) != q.chars[i]) continue;
      int32_t best = kNone;
      int32_t best_from = -1;
      if (const int32_t p = before(j - 1); p != kNone) {
        best = p + kConsecutive, best_from = static_cast<int32_t>(j - 1);
      }
      if (gap_best != kNone) {
        const int32_t v = gap_best - static_cast<int32_t>(j) - 1;
        if (v > best) best = v, best_from = gap_from;
      }
      if (best == kNone) continue;
      cur[j] = best + char_score(d, j);
      if (positions) from[i * n + j] = static_cast<int16_t>(best_from);
    }
    std::swap(prev, cur);
  }

  FuzzyMatch out;
  out.score = kNone;
  size_t end = 0;
  for (size_t j = first[m - 1]; j <= last[m - 1]; ++j) {
    if (prev[j] > out.score) out.score = prev[j], end = j;
  }
  if (out.score == kNone) return std::nullopt;
  if (positions) {
    out.positions.resize(m);
    size_t j = end;
    for (i = m; i-- > 0;) {
      out.positions[i] = d.utf16(j);
      if (i > 0) j = static_cast<size_t>(from[i * n + j]);
    }
  }
  return out;
}

}  // namespace

std::optional<FuzzyMatch> fuzzy_match(const FuzzyQuery& q, std::string_view path, size_t name_at,
                                      bool positions) {
  if (q.chars.empty()) return std::nullopt;
  // Most paths are ASCII: they are matched on their bytes, without decoding.
  if (q.ascii && std::all_of(path.begin(), path.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return match_in(q, AsciiText{path, name_at}, positions);
  }
  thread_local Decoded d;
  decode(path, name_at, d);
  return match_in(q, d, positions);
}

}  // namespace tessaryn::fs_bridge
