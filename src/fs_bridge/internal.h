// Helpers shared by the files of the file bridge (not part of its public header).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/fs_util.h"
#include "core/json.h"
#include "core/result.h"

namespace tessaryn::fs_bridge {

// --- text (Unicode-aware where the interface's text can be non-ASCII) ---
bool is_unicode_space(char32_t c);
std::string_view trim_unicode(std::string_view text);
std::vector<std::string> split_unicode_whitespace(std::string_view text);
std::string unicode_lower(std::string_view text);
// Characters of `name` that are ASCII capitals or, from U+00C0 up, upper-case letters,
// lower-cased: "MyGreatNote.md" -> "mgn".
std::string initials_lower(std::string_view name);
// One UTF-8 character at byte `i`; none (and a `len` of 1) for a byte that starts no valid
// sequence.
std::optional<char32_t> decode_utf8_at(std::string_view s, size_t i, size_t& len);
// A character lower-cased by the C.UTF-8 tables (ASCII without them).
char32_t lower_code_point(char32_t c);

// --- paths ---
// Joins with one "/" unless `dir` already ends in one; an absolute `name` replaces `dir`.
std::string join_path(std::string_view dir, std::string_view name);
// The parent of a path, trailing slashes ignored; none for "/" and "".
std::optional<std::string> parent_path(std::string_view path);
// Creates the directory and every missing ancestor (mode 0777 before the umask); an
// existing directory is success.
Result<void> create_dir_all(const std::string& path);
std::string make_absolute(const std::string& path);

// --- file operations (each returns the command's JSON result or its error text) ---
// The listing is written as JSON text directly: a folder can hold 100,000 entries.
Result<JsonText> read_dir(const std::string& dir_arg);
Result<Json> read_file(const std::string& file_arg, const std::optional<std::string>& encoding);
Result<Json> write_file(const std::string& file_arg, const std::string& content,
                        const std::optional<std::string>& encoding);
Result<Json> create_dir(const std::string& dir_arg);
Result<Json> delete_item(const std::string& target_arg);
Result<Json> move_item(const std::string& src_arg, const std::string& dest_arg);
Json wsl_info();

// Lists an open folder (the descriptor is taken over) as read_dir does, paths under `dir`.
Result<JsonText> list_dir(int fd, const std::string& dir);
Result<void> write_all(int fd, std::string_view bytes);
// rm -rf below an open directory, never following a symbolic link.
Result<void> remove_tree_at(int parent_fd, const char* name);

// --- the same operations confined to a vault (`vault_arg` is the `vaultPath` argument) ---
Result<JsonText> read_dir_in(const std::string& vault_arg, const std::string& dir_arg);
Result<Json> read_file_in(const std::string& vault_arg, const std::string& file_arg,
                          const std::optional<std::string>& encoding);
Result<Json> write_file_in(const std::string& vault_arg, const std::string& file_arg,
                           const std::string& content, const std::optional<std::string>& encoding);
Result<Json> create_dir_in(const std::string& vault_arg, const std::string& dir_arg);
Result<Json> delete_item_in(const std::string& vault_arg, const std::string& target_arg);
Result<Json> move_item_in(const std::string& vault_arg, const std::string& src_arg,
                          const std::string& dest_arg);
// fs_copy_into_vault: copies a dropped file or folder to `dest_arg` in the vault; inside a
// dropped folder links are skipped, never followed.
Result<Json> copy_into_vault(const std::string& vault_arg, const std::string& src_arg,
                             const std::string& dest_arg);
// fs_check_vault: true when the folder may be a vault (it need not exist yet).
Result<Json> check_vault(const std::string& vault_arg);

// --- search ---
// The walker's rule for one entry name (invalid UTF-8 already replaced): the names of its
// skip set (dependency, build and system folders) and dot-names other than ".env.example"
// are never listed nor descended into. The file index keeps the same rule.
bool walk_skips(std::string_view name);
Json search_vault_files(const std::string& vault_arg, const std::string& query, uint64_t limit,
                        const std::vector<std::string>& tools);

}  // namespace tessaryn::fs_bridge

namespace tessaryn {
struct FsWatcherState;
}

namespace tessaryn::fs_bridge {
Result<Json> watch_vault(FsWatcherState& state, AppHandle& app, const std::string& target);
Json unwatch_vault(FsWatcherState& state, const std::string& target);

class FileIndex;
// The index of a watched vault; none when no watcher watches it.
std::shared_ptr<FileIndex> watched_index(FsWatcherState& state, const std::string& vault_arg);
// The index a quick open or a link query answers from: the watched vault's, else one
// walked for this call alone (nothing would keep it current). Refuses folders that can
// never be a vault.
Result<std::shared_ptr<FileIndex>> index_for(FsWatcherState& state, const std::string& vault_arg);
// A file argument of a link query as a vault-relative path.
Result<std::string> vault_relative(const std::string& vault_arg, const std::string& file_arg);

// fs_trash and fs_restore_trashed; `vault_arg` confines `path` to that vault.
Result<Json> trash_item(const std::string& path_arg, const std::optional<std::string>& vault_arg);
Result<Json> restore_trashed(const std::string& path_arg,
                             const std::optional<std::string>& vault_arg);
}  // namespace tessaryn::fs_bridge
