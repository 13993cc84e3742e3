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

// The live vault watchers, keyed by `targetPath` exactly as the interface sent it.
struct FsWatcherState {
  FsWatcherState();
  ~FsWatcherState();
  std::mutex mutex;  // serialises fs_watch_vault and fs_unwatch_vault completely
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
std::vector<CommandRow> fs_bridge_commands(std::shared_ptr<FsWatcherState> state, AppHandle& app);
std::vector<CommandRow> fs_bridge_commands(std::shared_ptr<FsWatcherState> state, AppHandle& app,
                                           FsBridgeOptions options);

// //wsl$/Ubuntu/home/ann -> /home/ann, C:\Users\ann -> /mnt/c/Users/ann, D: -> /mnt/d;
// anything else is only trimmed.
std::string normalize_vault_path(std::string_view path);

}  // namespace tessaryn
