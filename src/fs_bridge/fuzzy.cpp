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
  std::u32string raw;
  std::u32string lower;
  std::vector<uint32_t> utf16;
  size_t name_start = 0;  // index of the file name's first character
};

void decode(std::string_view path, size_t name_at, Decoded& d) {
  d.raw.clear();
  d.lower.clear();
  d.utf16.clear();
  d.name_start = 0;
  uint32_t units = 0;
  for (size_t i = 0; i < path.size();) {
    if (i == name_at) d.name_start = d.raw.size();
    size_t len;
    const char32_t c = decode_utf8_at(path, i, len).value_or(U'\uFFFD');
    d.raw.push_back(c);
    d.lower.push_back(lower_code_point(c));
    d.utf16.push_back(units);
    units += c >= 0x10000 ? 2 : 1;
    i += len;
  }
}

bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool is_word_char(char32_t c) {
  return is_ascii_lower(c) || is_ascii_upper(c) || (c >= '0' && c <= '9') || c >= 0x80;
}

int32_t char_score(const Decoded& d, size_t j) {
  int32_t s = kMatch;
  const char32_t prev = j == 0 ? U'/' : d.raw[j - 1];
  if (prev == U'/') {
    s += kBonusSeparator;
  } else if (!is_word_char(prev)) {
    s += kBonusWord;
  } else if (is_ascii_lower(prev) && is_ascii_upper(d.raw[j])) {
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

std::optional<FuzzyMatch> fuzzy_match(const FuzzyQuery& q, std::string_view path, size_t name_at,
                                      bool positions) {
  const size_t m = q.chars.size();
  if (m == 0) return std::nullopt;
  thread_local Decoded d;
  decode(path, name_at, d);
  const size_t n = d.lower.size();

  // Subsequence test first, and the window where each query character can match: no
  // earlier than the greedy match from the left, no later than the one from the right.
  thread_local std::vector<size_t> first, last;
  first.assign(m, 0);
  last.assign(m, 0);
  size_t i = 0;
  for (size_t j = 0; j < n && i < m; ++j) {
    if (d.lower[j] == q.chars[i]) first[i++] = j;
  }
  if (i < m) return std::nullopt;
  i = m;
  for (size_t j = n; j-- > 0 && i > 0;) {
    if (d.lower[j] == q.chars[i - 1]) last[--i] = j;
  }

  // best[i][j]: the best score of q[0..i] with q[i] matched at j. A match reached from the
  // character right before it earns the consecutive bonus; one after a gap of g skipped
  // characters loses g + 2 (3 for opening the gap, 1 for each further one).
  thread_local std::vector<int32_t> prev, cur;
  thread_local std::vector<int16_t> from;  // only with positions
  prev.assign(n, kNone);
  cur.assign(n, kNone);
  if (positions) from.assign(m * n, -1);
  for (size_t j = first[0]; j <= last[0]; ++j) {
    if (d.lower[j] == q.chars[0]) prev[j] = char_score(d, j);
  }
  for (i = 1; i < m; ++i) {
    std::fill(cur.begin(), cur.end(), kNone);
    int32_t gap_best = kNone;  // max over k <= j-2 of prev[k] + k
    int32_t gap_from = -1;
    // From just after the previous character's earliest match, so that every earlier
    // match of it is weighed for the gap.
    for (size_t j = first[i - 1] + 1; j <= last[i]; ++j) {
      if (j >= 2 && prev[j - 2] != kNone) {
        const int32_t v = prev[j - 2] + static_cast<int32_t>(j - 2);
        if (v > gap_best) gap_best = v, gap_from = static_cast<int32_t>(j - 2);
      }
      if (j < first[i] || d.lower[j] != q.chars[i]) continue;
      int32_t best = kNone;
      int32_t best_from = -1;
      if (prev[j - 1] != kNone)
        best = prev[j - 1] + kConsecutive, best_from = static_cast<int32_t>(j - 1);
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
      out.positions[i] = d.utf16[j];
      if (i > 0) j = static_cast<size_t>(from[i * n + j]);
    }
  }
  return out;
}

}  // namespace tessaryn::fs_bridge
