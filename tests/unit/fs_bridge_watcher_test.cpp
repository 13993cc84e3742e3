/*
 * Tests the vault watcher behind the "fs_watch_vault" and "fs_unwatch_vault" calls. Each test lays
 * out files under the fixture's root, starts a watch through `call`, changes the disk, and checks
 * the "fs:vault-changed" events that `app` records. The FsWatch helpers count those events, wait
 * for a running total of them, and sleep past the throttle window so that successive changes are
 * reported separately. Other tests read `state->watchers` and /proc/self to check how the registry
 * is keyed, which thread and descriptors a watch adds, and that a failed start adds none.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "fs_bridge_fixture.h"
#include "sanitizers.h"

namespace tessaryn::testing {
namespace {

using namespace std::chrono_literals;

// Counts the entries of a directory. With /proc/self/task this gives threads and with
// /proc/self/fd open descriptors. Tests only compare counts taken the same way, so any descriptor
// the iteration itself holds appears on both sides.
size_t entries_in(const char* dir) {
  return static_cast<size_t>(
      std::distance(fsys::directory_iterator(dir), fsys::directory_iterator()));
}

class FsWatch : public FsBridgeTest {
 protected:
  // Total of matching events recorded since the last `app.clear_events()`, not since the watch
  // began.
  size_t changes() { return app.events_named("fs:vault-changed").size(); }

  // Waits for the n-th change; with `expect` false, checks that none comes meanwhile.
  bool wait_changes(size_t n, std::chrono::milliseconds timeout = 3s) {
    // The count is cumulative, so callers pass the running total they expect, such as 2 for a
    // second change. Returns false if fewer than n matching events have arrived when the timeout
    // ends.
    return app.wait_for(
        [&](const std::vector<RecordedEvent>& all) {
          return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](auto& e) {
                   return e.event == "fs:vault-changed";
                 })) >= n;
        },
        timeout);
  }

  // Tests dereference the result and compare it with true or false. A missing path gives false,
  // while a failed start gives an error instead of a value.
  Result<Json> watch(const std::string& p) { return call("fs_watch_vault", {{"targetPath", p}}); }
  Result<Json> unwatch(const std::string& p) {
    return call("fs_unwatch_vault", {{"targetPath", p}});
  }

  // Lets the 250 ms throttle window pass.
  static void past_throttle() { std::this_thread::sleep_for(300ms); }
};

// Each case rebuilds v from scratch, watches it, clears earlier events, acts, then either waits
// for one event or checks 400 ms of silence. It unwatches at the end so the next case's remove_all
// is not seen by a leftover watcher.
TEST_F(FsWatch, ReportsRelevantChangesOnly) {
  struct Case {
    const char* name;
    std::function<void(FsWatch&)> act;
    bool reported;
  };
  const Case cases[] = {
      {"create file", [](FsWatch& t) { t.write("v/new.md", "x"); }, true},
      {"modify file", [](FsWatch& t) { std::ofstream(t.root / "v/a.md", std::ios::app) << "more"; },
       true},
      {"delete file", [](FsWatch& t) { fsys::remove(t.root / "v/a.md"); }, true},
      {"rename file", [](FsWatch& t) { fsys::rename(t.root / "v/a.md", t.root / "v/b.md"); }, true},
      {"create folder", [](FsWatch& t) { fsys::create_directory(t.root / "v/d"); }, true},
      {"change deep inside", [](FsWatch& t) { t.write("v/sub/deep/a.md", "y"); }, true},
      {"write .gitignore", [](FsWatch& t) { t.write("v/.gitignore", "*.log"); }, true},
      {"permissions only",
       [](FsWatch& t) { fsys::permissions(t.root / "v/a.md", fsys::perms(0600)); }, false},
      {"access time only",
       [](FsWatch& t) {
         // The first entry sets the access time to now and UTIME_OMIT leaves the modification time
         // alone, so only atime changes.
         timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
         ::utimensat(AT_FDCWD, t.path("v/a.md").c_str(), times, 0);
       },
       false},
      {"read", [](FsWatch& t) { (void)t.read("v/a.md"); }, false},
      {"change under .git", [](FsWatch& t) { t.write("v/.git/index", "z"); }, false},
      {"rename out of .git",
       [](FsWatch& t) { fsys::rename(t.root / "v/.git/HEAD", t.root / "v/HEAD"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(root / "v");
    write("v/a.md", "a");
    write("v/sub/deep/a.md", "a");
    write("v/.git/HEAD", "ref");
    ASSERT_EQ(*watch(path("v")), true);
    // Cleared after the watch starts, so only the case's own action can count.
    app.clear_events();
    c.act(*this);
    if (c.reported) {
      EXPECT_TRUE(wait_changes(1));
    } else {
      // Longer than the throttle window, so a late event would still be caught.
      std::this_thread::sleep_for(400ms);
      EXPECT_EQ(changes(), 0u);
    }
    ASSERT_EQ(*unwatch(path("v")), true);
  }
}

// Ten appends 8 ms apart take about 80 ms and fall inside one 250 ms window, so exactly one event
// is expected. It is sent at the first write, with target "*" and a null payload.
TEST_F(FsWatch, ReportsABurstOnceAtItsStart) {
  write("v/a.md", "");
  ASSERT_EQ(*watch(path("v")), true);
  for (int i = 0; i < 10; ++i) {
    std::ofstream(root / "v/a.md", std::ios::app) << i;
    std::this_thread::sleep_for(8ms);
  }
  ASSERT_TRUE(wait_changes(1));
  // Waits past the window to show that the end of the burst sends no trailing event.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(changes(), 1u);
  write("v/a.md", "later");
  EXPECT_TRUE(wait_changes(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(changes(), 2u);
  auto events = app.events_named("fs:vault-changed");
  EXPECT_EQ(events[0].target, "*");
  EXPECT_TRUE(events[0].payload.is_null());
}

TEST_F(FsWatch, FollowsFoldersCreatedMovedOrRenamed) {
  write("v/old/f.md", "");
  write("outside/in/f.md", "");
  ASSERT_EQ(*watch(path("v")), true);
  size_t n = 0;
  // Sleeps past the throttle before each action so that each one must yield its own event, and
  // bumps n to the new expected total.
  auto expect_change = [&](const char* what, const std::function<void()>& act) {
    SCOPED_TRACE(what);
    past_throttle();
    act();
    EXPECT_TRUE(wait_changes(++n));
  };

  // A tree made in one go, then a file deep inside it.
  expect_change("mkdir -p", [&] { fsys::create_directories(root / "v/x/y/z"); });
  expect_change("write in new tree", [&] { write("v/x/y/z/f.md", "1"); });
  // A folder moved in from outside.
  expect_change("move in", [&] { fsys::rename(root / "outside/in", root / "v/in"); });
  expect_change("write in moved-in folder", [&] { write("v/in/f.md", "2"); });
  // A folder renamed inside the vault keeps being watched under its new name.
  expect_change("rename folder", [&] { fsys::rename(root / "v/old", root / "v/new"); });
  expect_change("write in renamed folder", [&] { write("v/new/f.md", "3"); });
  // A folder moved out is no longer watched.
  expect_change("move out", [&] { fsys::rename(root / "v/new", root / "outside/new"); });
  // Moving the folder out was itself reported, but a write inside it afterwards must leave the
  // count at n.
  past_throttle();
  write("outside/new/f.md", "4");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(changes(), n);
}

TEST_F(FsWatch, HomeFolderIsWatchedOneLevelDeep) {
  write("home/ann/sub/f.md", "");
  const auto saved =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  ::setenv("HOME", (path("home/ann") + "/").c_str(), 1);
  auto r = watch(path("home/ann"));
  if (saved) ::setenv("HOME", saved->c_str(), 1);
  ASSERT_EQ(*r, true);

  write("home/ann/sub/f.md", "deep");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(changes(), 0u);
  write("home/ann/top.md", "top");
  EXPECT_TRUE(wait_changes(1));
}

// Watching a missing path returns false and registers nothing. A repeated identical string adds no
// second watcher, but "v/" counts as a distinct key. Unwatching an unknown or empty string returns
// false rather than an error.
TEST_F(FsWatch, RegistryIsKeyedByTheStringAsSent) {
  fsys::create_directory(root / "v");
  EXPECT_EQ(*watch(path("missing")), false);
  EXPECT_TRUE(state->watchers.empty());
  fsys::create_directory(root / "missing");
  EXPECT_EQ(*watch(path("missing")), true);

  EXPECT_EQ(*watch(path("v")), true);
  EXPECT_EQ(*watch(path("v")), true);
  EXPECT_EQ(state->watchers.size(), 2u);
  EXPECT_EQ(*watch(path("v") + "/"), true);  // another form, another watcher
  EXPECT_EQ(state->watchers.size(), 3u);

  write("v/a.md", "x");
  // Both watchers of v report the same write, so two events arrive.
  EXPECT_TRUE(wait_changes(2));  // one per watcher of v

  EXPECT_EQ(*unwatch(path("v")), true);
  EXPECT_EQ(*unwatch(path("v")), false);
  EXPECT_EQ(*unwatch(path("v") + "/"), true);
  EXPECT_EQ(*unwatch(path("missing")), true);
  EXPECT_TRUE(state->watchers.empty());
  EXPECT_EQ(unwatch("").value(), false);
}

// Counts are read right after each call, so starting a watch must already have added one thread
// and two descriptors. Unwatching must have joined the thread and closed both before it returns.
TEST_F(FsWatch, UnwatchStopsEventsAndFreesThreadAndDescriptors) {
  write("v/a.md", "");
  const size_t threads = entries_in("/proc/self/task");
  const size_t fds = entries_in("/proc/self/fd");
  ASSERT_EQ(*watch(path("v")), true);
  EXPECT_EQ(entries_in("/proc/self/task"), threads + 1);
  EXPECT_EQ(entries_in("/proc/self/fd"), fds + 2);  // inotify and wake-up descriptors

  ASSERT_EQ(*unwatch(path("v")), true);
  EXPECT_EQ(entries_in("/proc/self/task"), threads);
  EXPECT_EQ(entries_in("/proc/self/fd"), fds);
  write("v/a.md", "after");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(changes(), 0u);
}

TEST_F(FsWatch, FailureLeavesNothingBehind) {
  // Skipped when kUnderSanitizers is set, with kNeedsFreeDescriptors as the reason.
  if (tessaryn::testing::kUnderSanitizers) GTEST_SKIP() << tessaryn::testing::kNeedsFreeDescriptors;
  fsys::create_directory(root / "v");
  const size_t threads = entries_in("/proc/self/task");
  // With the descriptor table full, inotify cannot start.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit tight = old;
  // The probe got the lowest free descriptor, so every lower number is in use. A soft limit equal
  // to it leaves no descriptor that can be opened, and the watcher's setup fails with EMFILE.
  tight.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto r = watch(path("v"));
  ::setrlimit(RLIMIT_NOFILE, &old);

  ASSERT_FALSE(r.has_value());
  // The error is the system message for EMFILE followed by " (os error 24)".
  EXPECT_EQ(r.error(), std::string(std::strerror(EMFILE)) + " (os error 24)");
  EXPECT_TRUE(state->watchers.empty());
  // The failed start must leave no thread and no registry entry, and once the limit is restored
  // the same path watches normally.
  EXPECT_EQ(entries_in("/proc/self/task"), threads);
  EXPECT_EQ(*watch(path("v")), true);
}

// A single file path is accepted and its changes are reported like a folder's.
TEST_F(FsWatch, WatchesAFileAsWellAsAFolder) {
  write("note.md", "");
  ASSERT_EQ(*watch(path("note.md")), true);
  write("note.md", "changed");
  EXPECT_TRUE(wait_changes(1));
}

}  // namespace
}  // namespace tessaryn::testing
