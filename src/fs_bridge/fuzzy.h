// Fuzzy subsequence matching for quick open: every character of the query must appear in
// the candidate path, in order, case-insensitively. The score prefers matches at the start
// of the path, after a path separator, at word starts (after "-", "_", ".", a space, or a
// lower-case to upper-case step), inside the file name and in consecutive runs; gaps
// between matched characters cost a little per skipped character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::fs_bridge {

// A query prepared once for many candidates: lower-cased characters, whitespace dropped.
struct FuzzyQuery {
  std::u32string chars;
  uint64_t mask = 0;  // fuzzy_mask of the query: a candidate must hold every bit
  bool ascii = true;  // every character is ASCII
};

FuzzyQuery fuzzy_query(std::string_view query);

// Which characters a text holds, coarsely (one bit per lower-cased ASCII character modulo
// 64, one for all non-ASCII): a cheap test that turns most candidates away.
uint64_t fuzzy_mask(std::string_view text);

struct FuzzyMatch {
  int32_t score = 0;
  // Matched characters as UTF-16 code unit offsets into the candidate, ascending.
  std::vector<uint32_t> positions;
};

// The best alignment of `q` in `path` (UTF-8, '/'-separated, its file name starting at
// byte `name_at`), or none when `q` is not a subsequence. Without `positions` only the
// score is computed. An empty query matches nothing.
std::optional<FuzzyMatch> fuzzy_match(const FuzzyQuery& q, std::string_view path, size_t name_at,
                                      bool positions);

}  // namespace tessaryn::fs_bridge
