/*
 * Keeps an in-memory list of a vault's files for fuzzy quick-open and link lookups. Relative paths
 * sit end to end in one arena string. Each Entry records an offset, length, name start and fuzzy
 * mask, and mask 0 marks a removed entry. A hash table of entry numbers finds paths. A full walk
 * builds the index; apply reconciles changed paths and then compacts. The link map is filled on
 * the first backlinks or link_graph call and kept up to date afterwards. Public methods lock
 * mutex_, and generation_ changes on each edit so quick_open's cache is dropped.
 */
#include "fs_bridge/file_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <set>
#include <unordered_map>

#include "core/fs_util.h"
#include "core/utf8.h"
#include "fs_bridge/fs_bridge.h"
#include "fs_bridge/fuzzy.h"
#include "fs_bridge/internal.h"
#include "fs_bridge/vault_root.h"

namespace tessaryn::fs_bridge {
namespace {

// A note longer than this is read only up to here for its links.
constexpr size_t kMaxNoteBytes = 8 << 20;

std::optional<std::pair<uint64_t, uint64_t>> dir_id(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder yields the folder it reaches; walk_dir compares
  // these device and inode pairs to detect loops.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

std::string read_prefix(const std::string& path, size_t max) {
  std::string out;
  // O_NONBLOCK keeps open from waiting on a FIFO; anything that is not a regular file then reads
  // as empty.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[16384];
    // Reads whole 16 KiB blocks, so out can pass max by up to one block; the resize below cuts it
    // back.
    while (out.size() < max) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // An interrupted read is retried, while an error or end of file ends the loop with whatever
      // was read so far.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (out.size() > max) out.resize(max);
  return out;
}

std::string_view file_name(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// For each wiki name, the note it leads to: of the notes with that name, the one with the
// shortest path (then the first in path order).
std::unordered_map<std::string, std::string_view> wiki_targets(
    const std::map<std::string, NoteLinks, std::less<>>& notes) {
  std::unordered_map<std::string, std::string_view> out;
  for (const auto& [rel, links] : notes) {
    // Notes come in path order, so the first note with a key stays unless a strictly shorter path
    // comes later: "b/x.md" replaces "a/long/x.md".
    auto [it, added] = out.emplace(note_key(rel), rel);
    if (!added && rel.size() < it->second.size()) it->second = rel;
  }
  return out;
}

}  // namespace

std::string index_key(const std::string& vault_arg) {
  // Trailing slashes are dropped but a lone "/" is kept, so apply can compare incoming paths
  // against root_ as a plain prefix.
  std::string key = make_absolute(normalize_vault_path(vault_arg));
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

FileIndex::FileIndex(std::string root) : root_(std::move(root)) {}

void FileIndex::ensure_built() {
  std::lock_guard lock(mutex_);
  // The walk happens only once; after that, changes come in through apply or rescan.
  if (!built_) walk_locked();
}

void FileIndex::rescan() {
  std::lock_guard lock(mutex_);
  walk_locked();
}

// clear takes no lock itself; its only caller, walk_locked, runs with mutex_ held. The generation
// bump drops quick_open's cached matches.
void FileIndex::clear() {
  ++generation_;
  arena_.clear();
  entries_.clear();
  slots_.clear();
  live_ = 0;
  links_.clear();
  links_built_ = false;
}

void FileIndex::walk_locked() {
  clear();
  // Holds the device and inode of each folder on the current path, so loops through links can be
  // detected.
  std::vector<std::pair<uint64_t, uint64_t>> ancestors;
  walk_dir(root_, "", ancestors);
  arena_.shrink_to_fit();
  entries_.shrink_to_fit();
  built_ = true;
}

void FileIndex::walk_dir(const std::string& abs, const std::string& rel,
                         std::vector<std::pair<uint64_t, uint64_t>>& ancestors) {
  const auto id = dir_id(abs);
  // A folder already on the current path, reached again through a link, is skipped, which ends
  // link cycles; a folder reached by two separate routes is walked each time under both paths.
  if (!id || std::find(ancestors.begin(), ancestors.end(), *id) != ancestors.end()) return;
  ancestors.push_back(*id);

  // Names are gathered and the directory is closed before recursing, so no directory handle stays
  // open during the recursion below.
  std::vector<std::pair<std::string, unsigned char>> names;
  if (const int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    if (DIR* d = ::fdopendir(fd)) {
      while (dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n, e->d_type);
      }
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  for (const auto& [raw, type] : names) {
    // Skip rules see the name converted to valid UTF-8, while the raw bytes build the path used
    // for stat and recursion.
    if (walk_skips(utf8_lossy(raw))) continue;
    const std::string path = join_path(abs, raw);
    const std::string child = rel.empty() ? raw : rel + "/" + raw;
    // Links are followed, as the walker does; the directory entry's type spares a stat
    // for everything else.
    bool is_dir = type == DT_DIR;
    bool is_file = type == DT_REG;
    if (type == DT_LNK || type == DT_UNKNOWN) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
      is_file = S_ISREG(st.st_mode);
    }
    if (is_dir) {
      walk_dir(path, child, ancestors);
    } else if (is_file) {
      // Entries store the lossy UTF-8 path, and reconcile converts the same way, so lookups there
      // find these entries.
      add(utf8_lossy(child));
    }
  }
  ancestors.pop_back();
}

void FileIndex::apply(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  // Before the first build there is nothing to update; the build that eventually runs will see the
  // current files anyway.
  if (!built_) return;
  for (std::string p : paths) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // A change to the root itself rebuilds the whole index.
    if (p == root_) {
      walk_locked();
      continue;
    }
    // Only paths strictly inside root_ are reconciled: "/v/a" for root "/v", but not "/vx/a" or
    // "/v" itself.
    if (p.size() > root_.size() + 1 && p.starts_with(root_) && p[root_.size()] == '/') {
      reconcile(p.substr(root_.size() + 1));
    }
  }
  // Compaction runs once per batch, not once per path.
  compact();
}

void FileIndex::reconcile(const std::string& raw_rel) {
  // Below a skipped name nothing is indexed, whatever happens there.
  std::vector<std::string> parents;
  // Every component is tested against the skip rules; for "a/b/c", the components a, b and c are
  // checked, and parents collects "a" and "a/b".
  for (size_t i = 0; i <= raw_rel.size();) {
    size_t end = raw_rel.find('/', i);
    if (end == std::string::npos) end = raw_rel.size();
    if (walk_skips(utf8_lossy(raw_rel.substr(i, end - i)))) return;
    if (end < raw_rel.size()) parents.push_back(raw_rel.substr(0, end));
    i = end + 1;
  }
  const std::string rel = utf8_lossy(raw_rel);
  const std::string abs = join_path(root_, raw_rel);
  struct stat st {};
  // The path is gone, so it is dropped along with anything indexed below it, whichever kind it
  // was.
  if (::stat(abs.c_str(), &st) != 0) {
    remove(rel);
    remove_below(rel);
    return;
  }
  if (S_ISREG(st.st_mode)) {
    // Entries below the path are cleared in case a regular file replaced a folder of the same
    // name.
    remove_below(rel);
    if (!find(rel)) {
      add(rel);
    } else if (links_built_ && is_note(rel)) {
      read_links(rel);  // its content may have changed
    }
    return;
  }
  // The path is neither gone nor a regular file: any entry for it is dropped, and a folder is
  // walked again from scratch.
  remove(rel);
  remove_below(rel);
  if (!S_ISDIR(st.st_mode)) return;
  // The folders above it count as visited, as they would in a walk from the root.
  std::vector<std::pair<uint64_t, uint64_t>> ancestors;
  if (auto id = dir_id(root_)) ancestors.push_back(*id);
  for (const auto& parent : parents) {
    if (auto id = dir_id(join_path(root_, parent))) ancestors.push_back(*id);
  }
  walk_dir(abs, raw_rel, ancestors);
}

void FileIndex::add(std::string_view rel) {
  // Empty paths, paths over 65535 bytes (length is stored in 16 bits) and duplicates are ignored.
  if (rel.empty() || rel.size() > UINT16_MAX || find(rel)) return;
  const size_t slash = rel.rfind('/');
  Entry e{static_cast<uint32_t>(arena_.size()), static_cast<uint16_t>(rel.size()),
          static_cast<uint16_t>(slash == std::string_view::npos ? 0 : slash + 1), fuzzy_mask(rel)};
  arena_.append(rel);
  entries_.push_back(e);
  ++generation_;
  ++live_;
  insert_slot(static_cast<uint32_t>(entries_.size() - 1));
  // Links are read for a new note only once the link map exists; before that, ensure_links_locked
  // reads every note.
  if (links_built_ && is_note(rel)) read_links(std::string(rel));
}

bool FileIndex::remove(std::string_view rel) {
  auto at = find(rel);
  if (!at) return false;
  // Removal only zeroes the mask. The path stays in the arena and the slot stays in the table, so
  // probes still pass over it until compact runs.
  entries_[*at].mask = 0;
  --live_;
  ++generation_;
  if (auto it = links_.find(rel); it != links_.end()) links_.erase(it);
  return true;
}

void FileIndex::remove_below(std::string_view rel) {
  const std::string prefix = std::string(rel) + "/";
  ++generation_;
  for (auto& e : entries_) {
    // The trailing slash in prefix keeps "a/b" from matching "a/bc".
    if (e.mask != 0 && path_of(e).starts_with(prefix)) {
      e.mask = 0;
      --live_;
    }
  }
  // links_ is ordered, so everything under the prefix is one contiguous run that starts at
  // lower_bound.
  for (auto it = links_.lower_bound(prefix); it != links_.end() && it->first.starts_with(prefix);) {
    it = links_.erase(it);
  }
}

std::optional<uint32_t> FileIndex::find(std::string_view rel) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  // This is linear probing over a power-of-two table. Slot 0 means empty, so slots hold the entry
  // number plus one, and removed entries are passed over without ending the probe.
  for (size_t i = std::hash<std::string_view>{}(rel)&mask;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) return std::nullopt;
    const Entry& e = entries_[slot - 1];
    if (e.mask != 0 && path_of(e) == rel) return slot - 1;
  }
}

void FileIndex::insert_slot(uint32_t entry) {
  // Removed entries keep their slots until a compaction, so the table is sized by all
  // entries and kept at most three quarters full.
  if (entries_.size() * 4 > slots_.size() * 3) {
    rehash(std::max<size_t>(1024, std::bit_ceil(entries_.size() * 2)));
    return;  // the rehash placed `entry` too
  }
  const size_t mask = slots_.size() - 1;
  size_t i = std::hash<std::string_view>{}(path_of(entries_[entry])) & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = entry + 1;
}

void FileIndex::rehash(size_t slots) {
  // Only live entries are placed again, so a rehash also frees the slots of removed entries.
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (uint32_t n = 0; n < entries_.size(); ++n) {
    if (entries_[n].mask == 0) continue;
    size_t i = std::hash<std::string_view>{}(path_of(entries_[n])) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = n + 1;
  }
}

void FileIndex::compact() {
  const size_t dead = entries_.size() - live_;
  // Compacts only when at least 1024 entries are dead and the dead are at least as many as the
  // live: 1500 dead beside 1400 live compacts, while 1500 dead beside 2000 live does not.
  if (dead < 1024 || dead < live_) return;
  std::string arena;
  arena.reserve(arena_.size() / 2);
  std::vector<Entry> entries;
  entries.reserve(live_);
  for (Entry e : entries_) {
    if (e.mask == 0) continue;
    const auto path = path_of(e);
    // Paths move to a new arena and entries are renumbered, which is why generation_ is bumped,
    // invalidating the entry numbers quick_open cached.
    e.offset = static_cast<uint32_t>(arena.size());
    arena.append(path);
    entries.push_back(e);
  }
  arena_ = std::move(arena);
  entries_ = std::move(entries);
  ++generation_;
  rehash(std::max<size_t>(1024, std::bit_ceil(entries_.size() * 2)));
}

Json FileIndex::quick_open(std::string_view query, size_t limit) {
  std::lock_guard lock(mutex_);
  if (!built_) walk_locked();
  const FuzzyQuery q = fuzzy_query(query);
  Json out = Json::array();
  // Returns an empty array when the query yields no characters to match or the limit is 0.
  if (q.chars.empty() || limit == 0) return out;

  struct Hit {
    int32_t score;
    uint32_t entry;
  };
  // Higher score first, then the shorter path, then path order.
  auto better = [this](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    const Entry& ea = entries_[a.entry];
    const Entry& eb = entries_[b.entry];
    if (ea.length != eb.length) return ea.length < eb.length;
    return path_of(ea) < path_of(eb);
  };
  // A heap whose front is the hit that ranks last, ready to be dropped.
  std::vector<Hit> best;
  best.reserve(std::min<size_t>(limit, 4096));
  std::vector<uint32_t> matched;
  auto consider = [&](uint32_t n) {
    const Entry& e = entries_[n];
    // Every bit of the query's mask must also be set in the entry's mask before the costlier match
    // runs; removed entries, with mask 0, are refused here.
    if ((e.mask & q.mask) != q.mask || e.mask == 0) return;
    auto m = fuzzy_match(q, path_of(e), e.name_at, false);
    if (!m) return;
    matched.push_back(n);
    const Hit h{m->score, n};
    // best is a heap under better, so its front ranks lowest; a new hit replaces the front only
    // when it ranks above it, which keeps the limit best hits seen so far.
    if (best.size() < limit) {
      best.push_back(h);
      std::push_heap(best.begin(), best.end(), better);
    } else if (better(h, best.front())) {
      std::pop_heap(best.begin(), best.end(), better);
      best.back() = h;
      std::push_heap(best.begin(), best.end(), better);
    }
  };
  // When nothing has changed and the new query extends the last one, only the last matches are
  // tested again: typing "ab" after "a" checks just the paths that matched "a".
  if (last_.generation == generation_ && q.chars.starts_with(last_.chars)) {
    for (uint32_t n : last_.matched) consider(n);
  } else {
    for (uint32_t n = 0; n < entries_.size(); ++n) consider(n);
  }
  // matched holds every match, not only the best ones, so the next extended query still sees all
  // candidates.
  last_ = {generation_, q.chars, std::move(matched)};
  std::sort(best.begin(), best.end(), better);
  for (const Hit& h : best) {
    const Entry& e = entries_[h.entry];
    const std::string_view rel = path_of(e);
    // Positions are worked out only for the hits that are returned, in a second match with the
    // flag set.
    auto m = fuzzy_match(q, rel, e.name_at, true);
    out.push_back({{"path", join_path(root_, rel)},
                   {"name", std::string(rel.substr(e.name_at))},
                   {"score", h.score},
                   {"positions", m ? m->positions : std::vector<uint32_t>{}}});
  }
  return out;
}

void FileIndex::read_links(const std::string& rel) {
  // Only the first 8 MiB of a note is parsed; a file that cannot be opened reads as empty text.
  links_[rel] = parse_note_links(read_prefix(join_path(root_, rel), kMaxNoteBytes), rel);
}

void FileIndex::ensure_links_locked() {
  // Building the links needs the file list, so an index that was never walked is walked first.
  if (!built_) walk_locked();
  if (links_built_) return;
  links_.clear();
  for (const Entry& e : entries_) {
    if (e.mask != 0 && is_note(path_of(e))) read_links(std::string(path_of(e)));
  }
  links_built_ = true;
}

Json FileIndex::backlinks(const std::string& rel) {
  std::lock_guard lock(mutex_);
  ensure_links_locked();
  // A wiki name points to rel only when rel is the note that wiki_targets chose for that name
  // among all notes.
  const auto wiki = wiki_targets(links_);
  std::vector<std::string_view> sources;
  for (const auto& [src, links] : links_) {
    const bool by_path =
        std::find(links.paths.begin(), links.paths.end(), rel) != links.paths.end();
    const bool by_name = std::any_of(links.names.begin(), links.names.end(), [&](const auto& n) {
      auto it = wiki.find(n);
      return it != wiki.end() && it->second == rel;
    });
    // A note that links to itself is not listed as its own backlink.
    if (src != rel && (by_path || by_name)) sources.push_back(src);
  }
  // Sorted by file name, then by full path when file names are equal.
  std::sort(sources.begin(), sources.end(), [](std::string_view a, std::string_view b) {
    const auto na = file_name(a);
    const auto nb = file_name(b);
    return na != nb ? na < nb : a < b;
  });
  Json out = Json::array();
  for (auto src : sources) out.push_back(join_path(root_, src));
  return out;
}

Json FileIndex::link_graph() {
  std::lock_guard lock(mutex_);
  ensure_links_locked();
  const auto wiki = wiki_targets(links_);
  std::unordered_map<std::string_view, size_t> number;
  Json nodes = Json::array();
  for (const auto& [rel, links] : links_) {
    // Node numbers follow links_ order, which is path order, and the edges below refer to these
    // numbers.
    number.emplace(rel, number.size());
    nodes.push_back({{"path", join_path(root_, rel)}, {"name", std::string(file_name(rel))}});
  }
  // The set drops duplicate edges and keeps them ordered; self-links are dropped in the lambda
  // below.
  std::set<std::pair<size_t, size_t>> edges;
  for (const auto& [rel, links] : links_) {
    const size_t from = number.at(rel);
    auto link = [&](std::string_view target) {
      auto it = number.find(target);
      if (it != number.end() && it->second != from) edges.emplace(from, it->second);
    };
    for (const auto& p : links.paths) link(p);
    for (const auto& n : links.names) {
      if (auto it = wiki.find(n); it != wiki.end()) link(it->second);
    }
  }
  Json out_edges = Json::array();
  for (const auto& [a, b] : edges) out_edges.push_back(Json::array({a, b}));
  return Json{{"nodes", std::move(nodes)}, {"edges", std::move(out_edges)}};
}

std::vector<std::string> FileIndex::files() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const Entry& e : entries_) {
    if (e.mask != 0) out.emplace_back(path_of(e));
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t FileIndex::memory_bytes() {
  std::lock_guard lock(mutex_);
  // Counts the reserved capacity of the arena, entries and slots only; the link map is not
  // included.
  return arena_.capacity() + entries_.capacity() * sizeof(Entry) +
         slots_.capacity() * sizeof(uint32_t);
}

Result<std::shared_ptr<FileIndex>> index_for(FsWatcherState& state, const std::string& vault_arg) {
  // The vault is checked before any index is looked up; a watched vault's index is shared,
  // otherwise a new unbuilt index keyed by index_key is returned.
  if (auto checked = check_vault(vault_arg); !checked) return fail(checked.error());
  if (auto index = watched_index(state, vault_arg)) return index;
  return std::make_shared<FileIndex>(index_key(vault_arg));
}

Result<std::string> vault_relative(const std::string& vault_arg, const std::string& file_arg) {
  auto root = VaultRoot::open(vault_arg);
  if (!root) return fail(root.error());
  auto rel = root->relative(normalize_vault_path(file_arg));
  if (!rel) return fail(rel.error());
  // An empty relative path means the file is the vault folder itself, which is refused as outside
  // the vault.
  if (rel->empty()) return fail(std::string(kOutsideVault));
  return std::move(*rel);
}

}  // namespace tessaryn::fs_bridge
