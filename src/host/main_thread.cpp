// Handing work to the main thread, where every GTK and WebKit call runs.
//
// From another thread work is always queued as a source on the default main context,
// never run by the caller: GLib's own invoke would run it on the caller's thread while no
// loop owns the context (during the setup hook, and after the loop has ended). Every
// queued source is remembered until it runs, so that closing the queue can drop what is
// still waiting.
#include <set>

#include "host/host_impl.h"

namespace tessaryn {

namespace {

struct Posted {
  std::function<void()> fn;
  guint id = 0;  // set under the queue's mutex
};

struct MainQueue {
  std::mutex mutex;
  std::thread::id main;
  bool closed = false;
  std::set<guint> pending;
};

MainQueue& main_queue() {
  static MainQueue queue;
  return queue;
}

gboolean run_posted(gpointer data) {
  static_cast<Posted*>(data)->fn();
  return G_SOURCE_REMOVE;
}

// Runs when the source is gone, whether it ran or was dropped.
void delete_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  {
    MainQueue& q = main_queue();
    std::lock_guard lock(q.mutex);
    q.pending.erase(posted->id);
  }
  delete posted;
}

}  // namespace

void open_main_queue() {
  MainQueue& q = main_queue();
  std::lock_guard lock(q.mutex);
  q.main = std::this_thread::get_id();
  q.closed = false;
}

void close_main_queue() {
  MainQueue& q = main_queue();
  std::set<guint> dropped;
  {
    std::lock_guard lock(q.mutex);
    q.closed = true;
    dropped.swap(q.pending);
  }
  for (guint id : dropped) {
    if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(source);
  }
}

void invoke_on_main(std::function<void()> fn) {
  MainQueue& q = main_queue();
  std::unique_lock lock(q.mutex);
  if (std::this_thread::get_id() == q.main) {
    lock.unlock();
    fn();
    return;
  }
  if (q.closed) {
    lock.unlock();
    return;  // dropped: fn is released here, on the caller's thread
  }
  auto* posted = new Posted{std::move(fn)};
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, posted, delete_posted);
  posted->id = g_source_attach(source, nullptr);
  q.pending.insert(posted->id);
  lock.unlock();
  g_source_unref(source);
}

}  // namespace tessaryn
