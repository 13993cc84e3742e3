// The file index of one vault: every file the search walker would list (same skip set,
// same dot-name rule, links followed), kept in memory for quick open and the note links.
// Built by one walk on first use; the vault's watchers hand it every change, and it
// re-reads just the paths concerned (a queue overflow rescans the whole vault).
//
// Paths live in one arena of bytes; each file is an entry of 16 bytes (offset, length,
// where its name starts, and a mask of the characters it holds), found by path through an
// open-addressed table of entry numbers. Removed entries are compacted away once they
// outnumber the live ones.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "fs_bridge/links.h"

namespace tessaryn::fs_bridge {

class FileIndex {
 public:
  // `root`: absolute, without a trailing slash (see index_key).
  explicit FileIndex(std::string root);

  const std::string& root() const { return root_; }

  // Walks the vault unless that was done already.
  void ensure_built();
  // Walks the vault again from scratch.
  void rescan();
  // The paths of one change (absolute): each is looked at again on disk, and the index
  // takes what is there now. A change to the root itself rescans. Nothing is done before
  // the first walk, which sees the vault as it is then.
  void apply(const std::vector<std::string>& paths);

  // fs_quick_open: [{path, name, score, positions}] best first, at most `limit`.
  Json quick_open(std::string_view query, size_t limit);
  // fs_backlinks: notes linking to `rel`, absolute paths sorted by file name.
  Json backlinks(const std::string& rel);
  // fs_link_graph: {nodes: [{path, name}], edges: [[from, to]]}.
  Json link_graph();

  // For tests and benchmarks: the indexed relative paths, sorted, and the bytes held.
  std::vector<std::string> files();
  size_t memory_bytes();

 private:
  struct Entry {
    uint32_t offset;   // into arena_
    uint16_t length;   // bytes of the relative path
    uint16_t name_at;  // where its last component starts
    uint64_t mask;     // fuzzy_mask of the path; 0 for a removed entry
  };

  std::string_view path_of(const Entry& e) const { return {arena_.data() + e.offset, e.length}; }
  void clear();
  void walk_locked();
  // Adds the files below the folder `abs` (vault-relative `rel`, "" for the root);
  // `ancestors` holds the folders above it, so a link back up is not walked again.
  void walk_dir(const std::string& abs, const std::string& rel,
                std::vector<std::pair<uint64_t, uint64_t>>& ancestors);
  void reconcile(const std::string& rel);
  void add(std::string_view rel);
  bool remove(std::string_view rel);
  void remove_below(std::string_view rel);
  std::optional<uint32_t> find(std::string_view rel) const;
  void insert_slot(uint32_t entry);
  void rehash(size_t slots);
  void compact();
  void ensure_links_locked();
  void read_links(const std::string& rel);

  std::mutex mutex_;
  std::string root_;
  bool built_ = false;
  std::string arena_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // entry number + 1; 0 is empty
  size_t live_ = 0;
  // Bumped by every change of the entries: what the last query found stays valid until then.
  uint64_t generation_ = 0;
  // The last quick open and the entries it matched. Typing adds a key at a time, and a
  // query that extends the last one can only match among those.
  struct LastQuery {
    uint64_t generation = UINT64_MAX;
    std::u32string chars;
    std::vector<uint32_t> matched;
  } last_;
  bool links_built_ = false;
  std::map<std::string, NoteLinks, std::less<>> links_;  // by note, vault-relative
};

// The key under which a vault's index is kept: the normalised path made absolute,
// trailing slashes removed.
std::string index_key(const std::string& vault_arg);

}  // namespace tessaryn::fs_bridge
