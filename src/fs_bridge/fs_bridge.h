// The file bridge: the interface's local vault. File operations (list, read, write,
// create, delete, move), vault watchers that send "fs:vault-changed", and the vault
// search (ripgrep when it runs, otherwise our own walker).
//
// Every path argument first goes through normalize_vault_path, which turns WSL network
// paths and Windows drive paths into Linux paths.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/command.h"

namespace tessaryn {

class VaultWatch;
namespace fs_bridge {
class FileIndex;
}

// The live vault watchers, keyed by `targetPath` exactly as the interface sent it, and the
// file index of each watched vault, shared by its watchers (and so by every window).
struct FsWatcherState {
  FsWatcherState();
  ~FsWatcherState();
  std::mutex mutex;  // serialises fs_watch_vault and fs_unwatch_vault completely
  struct IndexUse {
    std::shared_ptr<fs_bridge::FileIndex> index;
    size_t watchers = 0;  // dropped when the last watcher of the vault goes
  };
  // By the vault's absolute path (fs_bridge::index_key). Declared before the watchers so
  // that the watchers, which feed the indexes, stop first.
  std::map<std::string, IndexUse> indexes;
  std::map<std::string, std::unique_ptr<VaultWatch>> watchers;
};

std::shared_ptr<FsWatcherState> make_fs_watcher_state();

struct FsBridgeOptions {
  // Where the search looks for ripgrep, tried in this order.
  std::vector<std::string> search_tools = {"/opt/homebrew/bin/rg", "/usr/local/bin/rg",
                                           "/usr/bin/rg", "rg"};
};

// fs_read_dir, fs_read_file, fs_write_file, fs_create_dir, fs_delete_item, fs_move_item,
// fs_watch_vault, fs_unwatch_vault, fs_search_vault_files, fs_get_wsl_info, fs_check_vault,
// fs_copy_into_vault.
//
// The six file commands take an optional `vaultPath`: with it, every path is resolved
// beneath an open descriptor of that folder (absolute paths must lie under it, relative
// ones are vault-relative) and one that leads outside fails with "Path is outside the
// active vault"; a folder that can never be a vault ("/", home, home's dot folders,
// /etc, /usr, /var, /proc, /sys, /dev) fails with "This folder cannot be a vault: {}".
// fs_check_vault {vaultPath} answers true or that refusal; the search refuses such folders.
// fs_copy_into_vault {srcPath, destPath, vaultPath} copies a dropped file or folder into
// the vault; links inside a dropped folder are skipped, never followed.
//
// fs_quick_open {vaultPath, query, limit?} ranks the files of the vault's index by a fuzzy
// subsequence score; fs_backlinks {vaultPath, filePath} and fs_link_graph {vaultPath}
// answer from the links between its Markdown notes. fs_trash {path, vaultPath?} moves a
// file or folder to the desktop's trash, fs_restore_trashed {path, vaultPath?} moves the
// latest item trashed from that path back.
std::vector<CommandRow> fs_bridge_commands(std::shared_ptr<FsWatcherState> state, AppHandle& app);
std::vector<CommandRow> fs_bridge_commands(std::shared_ptr<FsWatcherState> state, AppHandle& app,
                                           FsBridgeOptions options);

// //wsl$/Ubuntu/home/ann -> /home/ann, C:\Users\ann -> /mnt/c/Users/ann, D: -> /mnt/d;
// anything else is only trimmed.
std::string normalize_vault_path(std::string_view path);

}  // namespace tessaryn
