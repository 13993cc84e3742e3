/*
 * Pulls link targets out of Markdown note text. parse_note_links splits the text into lines,
 * tracks fenced code and passes each line outside a fence to scan_line. scan_line skips inline
 * code spans, hands wiki-link interiors to add_wiki and inline link targets to add_inline.
 * add_inline resolves relative targets against the note's folder through resolve_relative, and
 * add_wiki keeps only a lower-cased last component. is_note and note_key classify and key notes by
 * extension with the same case-insensitive suffix test.
 */
#include "fs_bridge/links.h"

#include <algorithm>

#include "fs_bridge/internal.h"

namespace tessaryn::fs_bridge {
namespace {

// `suffix` must already be lower-case, because only the tail of `s` is folded, and only ASCII
// letters. So "Plan.MD" ends with ".md" but never with ".MD".
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  const auto tail = s.substr(s.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits is kept as it is, so "q3%20plan.md" becomes "q3 plan.md".
// Decoded bytes are appended raw.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// `target` taken from the folder of `note_rel`, "." and ".." applied; none when it leaves
// the vault.
std::optional<std::string> resolve_relative(std::string_view note_rel, std::string_view target) {
  std::vector<std::string> parts;
  const size_t slash = note_rel.rfind('/');
  std::string joined = slash == std::string_view::npos
                           ? std::string(target)
                           : std::string(note_rel.substr(0, slash + 1)) + std::string(target);
  // Visits every "/"-separated part, including an empty last one, which is dropped like "." and
  // the empty parts of "//". Example: note "plans/q3.md" with target "../notes/a.md" joins to
  // "plans/../notes/a.md". The parts go plans, popped, notes, a.md, giving "notes/a.md". From note
  // "a.md", the target "../x.md" meets ".." with no parts left and yields none.
  size_t i = 0;
  while (i <= joined.size()) {
    size_t end = joined.find('/', i);
    if (end == std::string::npos) end = joined.size();
    const std::string part = joined.substr(i, end - i);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

bool has_scheme(std::string_view target) {
  const size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return std::all_of(target.begin(), target.begin() + static_cast<ptrdiff_t>(colon), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  });
}

void add_inline(std::string_view raw, std::string_view note_rel, NoteLinks& out) {
  std::string_view t = trim_unicode(raw);
  // The "<...>" form allows spaces in the target. An unclosed "<" leaves nothing, so the link is
  // dropped.
  if (t.starts_with('<')) {
    const size_t close = t.find('>');
    t = close == std::string_view::npos ? std::string_view() : t.substr(1, close - 1);
  } else {
    const size_t space = t.find_first_of(" \t");  // a title may follow
    if (space != std::string_view::npos) t = t.substr(0, space);
  }
  // The cut happens before decoding. A bare "#heading" becomes empty and is dropped, while an
  // encoded "%23" stays part of the name.
  if (const size_t cut = t.find_first_of("#?"); cut != std::string_view::npos) t = t.substr(0, cut);
  if (t.empty() || t.starts_with('/') || has_scheme(t)) return;
  if (auto rel = resolve_relative(note_rel, percent_decode(t))) out.paths.push_back(*rel);
}

void add_wiki(std::string_view inner, NoteLinks& out) {
  // Example: "Folder/Q3 Plan.md|alias" is cut to "Folder/Q3 Plan.md", then to "Q3 Plan.md", then
  // keyed as "q3 plan". Unlike note_key, ".markdown" is not stripped here.
  if (const size_t cut = inner.find_first_of("|#^"); cut != std::string_view::npos) {
    inner = inner.substr(0, cut);
  }
  if (const size_t slash = inner.rfind('/'); slash != std::string_view::npos) {
    inner = inner.substr(slash + 1);
  }
  std::string name = unicode_lower(trim_unicode(inner));
  if (name.ends_with(".md")) name.resize(name.size() - 3);
  if (!name.empty()) out.names.push_back(std::move(name));
}

// Links of one line outside fenced code; inline code spans are skipped.
void scan_line(std::string_view line, std::string_view note_rel, NoteLinks& out) {
  for (size_t i = 0; i < line.size(); ++i) {
    // A run of n backticks closes only at the next run of n. An unclosed span, "[[" or "](" ends
    // the scan of the line.
    if (line[i] == '`') {
      size_t run = 1;
      while (i + run < line.size() && line[i + run] == '`') ++run;
      const size_t close = line.find(std::string(run, '`'), i + run);
      if (close == std::string_view::npos) return;
      i = close + run - 1;
      continue;
    }
    if (line.substr(i).starts_with("[[")) {
      const size_t close = line.find("]]", i + 2);
      if (close == std::string_view::npos) return;
      add_wiki(line.substr(i + 2, close - i - 2), out);
      i = close + 1;
      continue;
    }
    if (line.substr(i).starts_with("](")) {
      // Balances parentheses, so "[a](b(c).md)" yields "b(c).md". Images ("![a](x.png)") match
      // too, since only "](" is looked for.
      int depth = 1;
      size_t j = i + 2;
      for (; j < line.size(); ++j) {
        if (line[j] == '(') ++depth;
        if (line[j] == ')' && --depth == 0) break;
      }
      if (j >= line.size()) return;
      add_inline(line.substr(i + 2, j - i - 2), note_rel, out);
      i = j;
    }
  }
}

}  // namespace

bool is_note(std::string_view rel) {
  return ends_with_ci(rel, ".md") || ends_with_ci(rel, ".markdown");
}

std::string note_key(std::string_view rel) {
  if (const size_t slash = rel.rfind('/'); slash != std::string_view::npos) {
    rel = rel.substr(slash + 1);
  }
  if (ends_with_ci(rel, ".markdown")) {
    rel.remove_suffix(9);
  } else if (ends_with_ci(rel, ".md")) {
    rel.remove_suffix(3);
  }
  return unicode_lower(rel);
}

NoteLinks parse_note_links(std::string_view text, std::string_view note_rel) {
  NoteLinks out;
  std::string_view fence;  // the open fence's marker, empty outside fenced code
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::string_view lead = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (lead.starts_with("```") || lead.starts_with("~~~")) {
      // A fence closes only with the marker that opened it, so "~~~" inside a "```" block is
      // content. Neither fence line is ever scanned.
      if (fence.empty()) {
        fence = lead.substr(0, 3);
      } else if (lead.starts_with(fence)) {
        fence = {};
      }
      continue;
    }
    if (fence.empty()) scan_line(line, note_rel, out);
  }
  return out;
}

}  // namespace tessaryn::fs_bridge
