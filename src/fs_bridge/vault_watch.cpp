// Vault watchers: fs_watch_vault / fs_unwatch_vault and the handler that turns changes
// into "fs:vault-changed", at most once per 250 ms per watcher.
#include <chrono>
#include <mutex>

#include "core/env.h"
#include "fs_bridge/file_index.h"
#include "fs_bridge/fs_bridge.h"
#include "fs_bridge/inotify_watcher.h"
#include "fs_bridge/internal.h"

namespace tessaryn {

using Clock = std::chrono::steady_clock;

// One registered watcher: the inotify watcher with its thread, its throttle, and the key
// of the vault's file index that it keeps current.
class VaultWatch {
 public:
  std::string index_key;
  struct Throttle {
    std::mutex mutex;
    Clock::time_point last_emitted;
  };

  std::shared_ptr<Throttle> throttle;
  std::unique_ptr<fs_bridge::InotifyWatcher> watcher;
};

FsWatcherState::FsWatcherState() = default;
FsWatcherState::~FsWatcherState() = default;

std::shared_ptr<FsWatcherState> make_fs_watcher_state() {
  return std::make_shared<FsWatcherState>();
}

namespace fs_bridge {
namespace {

constexpr auto kThrottle = std::chrono::nanoseconds(250'000'000);

bool names_git_dir(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (std::string_view(path).substr(start, end - start) == ".git") return true;
    start = end + 1;
  }
  return false;
}

// The home folder, "/home" and the file-system root are watched one level deep: a
// recursive watch there would take thousands of watches for little use.
bool watch_recursively(const std::string& normalised) {
  std::string p = normalised;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  if (p.empty() || p == "/home" || p.ends_with("\\Ubuntu")) return false;
  if (auto home = env_var("HOME")) {
    std::string h = *home;
    while (!h.empty() && h.back() == '/') h.pop_back();
    if (!h.empty() && h == p) return false;
  }
  return true;
}

}  // namespace

Result<Json> watch_vault(FsWatcherState& state, AppHandle& app, const std::string& target) {
  const std::string path = normalize_vault_path(target);
  if (!path_exists(path, Symlinks::Follow)) return false;

  std::lock_guard lock(state.mutex);
  if (state.watchers.contains(target)) return true;

  auto watch = std::make_unique<VaultWatch>();
  watch->throttle = std::make_shared<VaultWatch::Throttle>();
  // The first change is reported at once.
  watch->throttle->last_emitted = Clock::now() - std::chrono::seconds(1);

  // The vault's index, shared with the other watchers of the same folder.
  watch->index_key = index_key(target);
  auto& use = state.indexes[watch->index_key];
  if (!use.index) use.index = std::make_shared<FileIndex>(watch->index_key);
  auto release = [&state, key = watch->index_key] {
    auto it = state.indexes.find(key);
    if (it != state.indexes.end() && it->second.watchers == 0) state.indexes.erase(it);
  };

  auto handler = [throttle = watch->throttle, index = use.index, &app](const Change& change) {
    if (change.paths.empty()) return;
    // The index takes every change, those the event leaves out included.
    index->apply(change.paths);
    for (const auto& p : change.paths) {
      if (names_git_dir(p)) return;
    }
    {
      std::lock_guard guard(throttle->mutex);
      const auto now = Clock::now();
      if (now - throttle->last_emitted < kThrottle) return;
      throttle->last_emitted = now;
    }
    app.emit_all("fs:vault-changed", nullptr);
  };

  auto watcher =
      InotifyWatcher::start(make_absolute(path), watch_recursively(path), std::move(handler));
  if (!watcher) {
    release();
    return fail(watcher.error());
  }
  watch->watcher = std::move(*watcher);
  ++use.watchers;
  state.watchers.emplace(target, std::move(watch));
  return true;
}

Json unwatch_vault(FsWatcherState& state, const std::string& target) {
  std::unique_ptr<VaultWatch> removed;
  {
    std::lock_guard lock(state.mutex);
    auto it = state.watchers.find(target);
    if (it == state.watchers.end()) return false;
    removed = std::move(it->second);
    state.watchers.erase(it);
    // Stopping the watcher joins its thread; done under the lock so that a watch of the
    // same string that follows never overlaps the old one.
    const std::string key = removed->index_key;
    removed.reset();
    auto use = state.indexes.find(key);
    if (use != state.indexes.end() && --use->second.watchers == 0) state.indexes.erase(use);
  }
  return true;
}

std::shared_ptr<FileIndex> watched_index(FsWatcherState& state, const std::string& vault_arg) {
  std::lock_guard lock(state.mutex);
  auto it = state.indexes.find(index_key(vault_arg));
  return it == state.indexes.end() ? nullptr : it->second.index;
}

}  // namespace fs_bridge
}  // namespace tessaryn
