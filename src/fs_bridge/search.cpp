// Vault search: content search through ripgrep, and file-name search ranked by a fuzzy
// score over ripgrep's file listing or, when ripgrep cannot run, our own walk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>

#include "core/process.h"
#include "core/utf8.h"
#include "fs_bridge/fs_bridge.h"
#include "fs_bridge/internal.h"

namespace tessaryn::fs_bridge {
namespace {

// ripgrep globs passed with "-g". The leading "!" excludes matching files and folders from both
// the content search and the file listing.
constexpr std::array<std::string_view, 18> kExcludeGlobs = {
    "!.git",    "!node_modules", "!.next",       "!dist",     "!build",  "!out",
    "!venv",    "!.venv",        "!__pycache__", "!coverage", "!.turbo", "!.yarn",
    "!Library", "!Applications", "!.Trash",      "!AppData",  "!*.app",  "!*.photoslibrary"};

// Exact, case-sensitive names that walk_skips rejects, in addition to dot-names.
constexpr std::array<std::string_view, 23> kWalkerSkip = {"node_modules",
                                                          ".git",
                                                          ".next",
                                                          "dist",
                                                          "build",
                                                          "out",
                                                          ".turbo",
                                                          ".cache",
                                                          ".venv",
                                                          "venv",
                                                          "__pycache__",
                                                          ".DS_Store",
                                                          ".idea",
                                                          ".vscode",
                                                          ".yarn",
                                                          "coverage",
                                                          ".pytest_cache",
                                                          "Library",
                                                          "Applications",
                                                          ".Trash",
                                                          "AppData",
                                                          "$Recycle.Bin",
                                                          "Photos Library.photoslibrary"};

// The walker stops descending once it holds this many hits.
constexpr size_t kWalkerMaxHits = 1000;
// Without a query the walker keeps this many files, whatever the limit.
constexpr size_t kWalkerBlankHits = 50;

// score only ranks hits and is never written to JSON.
struct Hit {
  std::string name;
  std::string relative;
  std::string full;
  std::optional<uint64_t> line;
  std::optional<std::string> snippet;
  int32_t score = 0;

  // The content fields appear only for content hits, and content_search always sets both a line
  // and a snippet for those.
  Json to_json() const {
    Json j{{"name", name}, {"relativePath", relative}, {"fullPath", full}};
    if (line) {
      j["lineNumber"] = *line;
      j["snippet"] = *snippet;
      j["isContentMatch"] = true;
    }
    return j;
  }
};

// Last component of a relative path; the whole path when it has none.
std::string last_component(std::string_view relative) {
  // Example: "notes/a.md/" gives "a.md", while "notes/.." and "" return the relative path itself.
  std::string_view p = relative;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::string(relative);
  return std::string(last);
}

Hit file_hit(const std::string& vault, std::string relative) {
  Hit h;
  h.name = last_component(relative);
  h.full = utf8_lossy(join_path(vault, relative));
  h.relative = std::move(relative);
  return h;
}

struct Query {
  std::string lowered;              // the raw query, lower-cased
  std::vector<std::string> tokens;  // its words
};

Query name_query(const std::string& raw) {
  Query q;
  q.lowered = unicode_lower(raw);
  q.tokens = split_unicode_whitespace(q.lowered);
  return q;
}

// Returns -1 unless every token occurs in the lower-cased name or path. Example: name "Meeting
// Notes.md" in "work/Meeting Notes.md", query "meet". The name starts with the query (2500) and
// with the token (+500), and the path holds the token (+60). Subtracting 16 for the name's length
// and 6 for each of its 2 components gives 3032. The initials bonus of 2000 also needs every token
// to pass the test above.
int32_t score(const Hit& hit, const Query& q) {
  const std::string n = unicode_lower(hit.name);
  const std::string r = unicode_lower(hit.relative);
  for (const auto& t : q.tokens) {
    if (n.find(t) == std::string::npos && r.find(t) == std::string::npos) return -1;
  }
  int32_t s = 0;
  if (n == q.lowered) {
    s = 5000;
  } else if (n.starts_with(q.lowered)) {
    s = 2500;
  } else if (std::all_of(q.tokens.begin(), q.tokens.end(),
                         [&](const std::string& t) { return n.find(t) != std::string::npos; })) {
    s = 1500;
  }
  if (initials_lower(hit.name).starts_with(q.lowered)) s += 2000;
  for (const auto& t : q.tokens) {
    if (n.starts_with(t)) {
      s += 500;
    } else if (n.find(t) != std::string::npos) {
      s += 300;
    }
    if (r.find(t) != std::string::npos) s += 60;
  }
  s -= static_cast<int32_t>(std::min<size_t>(hit.name.size(), 50));
  s -= 6 * static_cast<int32_t>(std::count(hit.relative.begin(), hit.relative.end(), '/') + 1);
  return s;
}

// Runs ripgrep from the first location that starts and succeeds; none when none does.
std::optional<std::string> run_tool(const std::vector<std::string>& tools, const std::string& vault,
                                    const std::vector<std::string>& args) {
  // Each location is tried in order. A tool that cannot start or exits non-zero passes to the
  // next; ripgrep also exits with 1 when nothing matches.
  for (const auto& tool : tools) {
    ProcessSpec params;
    params.argv.push_back(tool);
    params.argv.insert(params.argv.end(), args.begin(), args.end());
    params.cwd = vault;
    auto out = run_process(params);
    if (out && out->exit_code == 0) return std::move(out->out);
  }
  return std::nullopt;
}

// Lines of tool output, a trailing carriage return dropped from each.
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Runs ripgrep case-insensitively, hidden files included, with at most 3 matching lines per file
// and 250 columns per line. "-e" keeps a pattern that starts with "-" from being read as an
// option.
std::optional<Json> content_search(const std::vector<std::string>& tools, const std::string& vault,
                                   const std::string& pattern, uint64_t limit) {
  std::vector<std::string> args = {"-n",  "--max-count", "3",       "--max-columns",
                                   "250", "-i",          "--hidden"};
  for (auto glob : kExcludeGlobs) {
    args.emplace_back("-g");
    args.emplace_back(glob);
  }
  args.emplace_back("-e");
  args.push_back(pattern);
  auto out = run_tool(tools, vault, args);
  if (!out) return std::nullopt;

  const std::string text = utf8_lossy(*out);
  Json hits = Json::array();
  for (std::string_view line : output_lines(text)) {
    // The limit bounds the hits built, not ripgrep's output.
    if (hits.size() >= limit) break;
    // Each line reads "path:line:text". A line whose second field is not a whole number is
    // skipped, and the snippet keeps any further colons.
    const size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view number = line.substr(c1 + 1, c2 - c1 - 1);
    uint64_t line_number = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), line_number);
    if (number.empty() || ec != std::errc() || ptr != number.data() + number.size()) continue;
    Hit h = file_hit(vault, std::string(line.substr(0, c1)));
    h.line = line_number;
    h.snippet = std::string(trim_unicode(line.substr(c2 + 1)));
    hits.push_back(h.to_json());
  }
  return hits;
}

void sort_by_score(std::vector<Hit>& hits, const Query& q) {
  // Without tokens, or with fewer than two hits, walk order stands. The stable sort keeps equal
  // scores in walk order.
  if (!q.tokens.empty() && hits.size() >= 2) {
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Hit& a, const Hit& b) { return a.score > b.score; });
  }
}

// Lower-cases `text` into `out`: bytewise for ASCII (the common case, no allocation once
// `out` has grown), through the Unicode tables otherwise.
void lower_into(std::string_view text, std::string& out) {
  // Any byte from 0x80 up sends the whole text through unicode_lower.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    out = unicode_lower(text);
    return;
  }
  out.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
}

// The best `limit` scored hits of a listing, ranked as a stable sort by score would
// rank them (equal scores in arrival order), kept in a bounded heap instead of a list
// of every hit.
class BestHits {
 public:
  // Keeps references to the vault and the query, so both must outlive it.
  BestHits(const std::string& vault, const Query& q, uint64_t limit)
      : vault_(vault), q_(q), limit_(limit) {}

  // One listed relative path (already trimmed, valid UTF-8).
  void offer(std::string_view relative) {
    if (limit_ == 0) return;
    // Here paths are kept in arrival order without heap operations, which is why take_json skips
    // its sort when there are no tokens.
    if (q_.tokens.empty()) {
      // Without tokens: the first `limit` paths, as listed.
      if (heap_.size() < limit_) heap_.push_back({file_hit(vault_, std::string(relative)), seq_++});
      return;
    }
    // A hit needs every token in its lower-cased path (its name is part of the path), so
    // most paths are turned away here without building anything.
    lower_into(relative, lowered_);
    for (const auto& t : q_.tokens) {
      if (lowered_.find(t) == std::string::npos) return;
    }
    Hit h = file_hit(vault_, std::string(relative));
    h.score = score(h, q_);
    // Scores of zero or below are dropped, as the walker also drops them.
    if (h.score <= 0) return;
    Entry e{std::move(h), seq_++};
    if (heap_.size() < limit_) {
      heap_.push_back(std::move(e));
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    } else if (ranks_before(e, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
      heap_.back() = std::move(e);
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    }
  }

  Json take_json() {
    // Sorting by ranks_before puts the best hit first.
    if (!q_.tokens.empty()) std::sort(heap_.begin(), heap_.end(), ranks_before);
    Json out = Json::array();
    for (const auto& e : heap_) out.push_back(e.hit.to_json());
    return out;
  }

 private:
  struct Entry {
    Hit hit;
    uint64_t seq;  // arrival order
  };
  // Higher score first; equal scores in arrival order. As a heap order this keeps the
  // hit that ranks last at the front, ready to be dropped.
  static bool ranks_before(const Entry& a, const Entry& b) {
    return a.hit.score != b.hit.score ? a.hit.score > b.hit.score : a.seq < b.seq;
  }

  const std::string& vault_;
  const Query& q_;
  const uint64_t limit_;
  std::vector<Entry> heap_;
  uint64_t seq_ = 0;
  std::string lowered_;
};

// Copies at most `limit` hits, in their current order.
Json to_json(const std::vector<Hit>& hits, uint64_t limit) {
  Json out = Json::array();
  for (size_t i = 0; i < hits.size() && i < limit; ++i) out.push_back(hits[i].to_json());
  return out;
}

class Walker {
 public:
  // Keeps references to the vault and the query, so both must outlive it.
  Walker(const std::string& vault, const Query& q) : vault_(vault), q_(q) {}

  std::vector<Hit> run() {
    // Starts with an empty relative folder, so top-level relative paths have no leading "/".
    visit(vault_, "");
    return std::move(hits_);
  }

 private:
  void visit(const std::string& dir, const std::string& relative_dir) {
    // The cap is checked only on entering a folder, so one folder's files can push the count past
    // it.
    if (hits_.size() >= kWalkerMaxHits) return;
    // Without a query nothing is added past the first 50 files, so the walk can end.
    if (q_.tokens.empty() && hits_.size() >= kWalkerBlankHits) return;
    struct stat dir_st {};
    if (::stat(dir.c_str(), &dir_st) != 0) return;
    // Links are followed, so a link back to an enclosing folder would loop forever.
    const auto id = std::make_pair(dir_st.st_dev, dir_st.st_ino);
    // Only the folders on the current descent are held, since each is removed on every exit. The
    // same folder reached through two sibling links is therefore walked each time.
    if (!ancestors_.insert(id).second) return;

    // All names are read and the descriptor closed before recursing, so only one folder is open at
    // a time.
    std::vector<std::string> names;
    {
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        ancestors_.erase(id);
        return;
      }
      DIR* d = ::fdopendir(fd);
      if (d == nullptr) {
        ::close(fd);
        ancestors_.erase(id);
        return;
      }
      while (dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      ::closedir(d);
    }

    for (const auto& raw : names) {
      // The lossy name only decides skipping. The path and relative path are built from the raw
      // bytes, so stat sees the real name.
      const std::string name = utf8_lossy(raw);
      if (walk_skips(name)) continue;
      const std::string path = join_path(dir, raw);
      const std::string relative = relative_dir.empty() ? raw : relative_dir + "/" + raw;
      struct stat st {};
      // Entries that vanished and broken links are skipped. Anything that is neither a folder nor
      // a regular file is ignored.
      if (::stat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        visit(path, relative);
      } else if (S_ISREG(st.st_mode)) {
        Hit h = file_hit(vault_, utf8_lossy(relative));
        if (!q_.tokens.empty()) {
          h.score = score(h, q_);
          // Scored the same way as in BestHits, with zero or below dropped.
          if (h.score > 0) hits_.push_back(std::move(h));
        } else if (hits_.size() < kWalkerBlankHits) {
          hits_.push_back(std::move(h));
        }
      }
    }
    ancestors_.erase(id);
  }

  const std::string& vault_;
  const Query& q_;
  std::vector<Hit> hits_;
  std::set<std::pair<dev_t, ino_t>> ancestors_;
};

Json name_search(const std::vector<std::string>& tools, const std::string& vault,
                 const std::string& raw_query, uint64_t limit) {
  const Query q = name_query(raw_query);
  std::vector<std::string> args = {"--files", "--hidden"};
  for (auto glob : kExcludeGlobs) {
    args.emplace_back("-g");
    args.emplace_back(glob);
  }
  // With ripgrep's listing, hits are ranked while streaming through BestHits. Only when no tool
  // runs does the walk happen, sorted and cut afterwards.
  if (auto out = run_tool(tools, vault, args)) {
    BestHits best(vault, q, limit);
    const std::string text = utf8_lossy(*out);
    for (std::string_view line : output_lines(text)) {
      const std::string_view relative = trim_unicode(line);
      if (!relative.empty()) best.offer(relative);
    }
    return best.take_json();
  }
  std::vector<Hit> hits = Walker(vault, q).run();
  sort_by_score(hits, q);
  return to_json(hits, limit);
}

}  // namespace

bool walk_skips(std::string_view name) {
  if (std::find(kWalkerSkip.begin(), kWalkerSkip.end(), name) != kWalkerSkip.end()) return true;
  // Every dot-name is skipped except ".env.example".
  return name.starts_with('.') && name != ".env.example";
}

Json search_vault_files(const std::string& vault_arg, const std::string& query, uint64_t limit,
                        const std::vector<std::string>& tools) {
  const std::string vault = normalize_vault_path(vault_arg);
  // A vault that cannot be found gives an empty list, not an error.
  if (!path_exists(vault, Symlinks::Follow)) return Json::array();

  // "?text" and quoted text search contents; anything else searches names.
  const std::string_view q = trim_unicode(query);
  std::optional<std::string> pattern;
  if (q.starts_with('?')) {
    pattern = std::string(trim_unicode(q.substr(1)));
  } else if (q.size() >= 2 &&
             ((q.front() == '"' && q.back() == '"') || (q.front() == '\'' && q.back() == '\''))) {
    pattern = std::string(q.substr(1, q.size() - 2));
  }
  // An empty pattern, or a content search that does not end with ripgrep's exit status 0
  // (including no matches), falls through to a name search. That name search uses the raw query,
  // "?" or quotes included.
  if (pattern && !pattern->empty()) {
    if (auto hits = content_search(tools, vault, *pattern, limit)) return std::move(*hits);
  }
  return name_search(tools, vault, query, limit);
}

}  // namespace tessaryn::fs_bridge
