// Ending the web engine at exit. Pages hand what they store (local storage, IndexedDB)
// to the engine's network process, which writes it to disk in its own time; left to
// itself it outlives us and writes as it ends, so whatever stops it early (the session
// ending, a restart's next start reading the same files) finds the last writes missing.
// So the host closes its web views, lets the engine go and waits, within a bound, for
// the engine's processes to end before the application does.
#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/fd.h"
#include "host/host_impl.h"

namespace tessaryn {

namespace {

// The engine's helpers among our children: its web, network and GPU processes, and the
// sandbox wrapper that runs a web process when the sandbox is on.
bool is_engine_process(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm.starts_with("WebKit") || comm == "bwrap";
}

std::vector<pid_t> child_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  bool listed = false;
  // Each thread lists the children it started.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    listed = listed || in.is_open();
    pid_t pid = 0;
    while (in >> pid) out.push_back(pid);
  }
  if (listed) return out;
  // A kernel without those lists: every process whose parent we are.
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const auto close = stat.rfind(") ");
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(static_cast<pid_t>(std::stol(entry.path().filename())));
  }
  return out;
}

struct EngineWait {
  GMainLoop* loop;
  size_t left;
};

}  // namespace

void Host::Impl::release_engine() {
  // Readable once the process has ended, whoever reaps it.
  for (pid_t pid : child_processes()) {
    if (!is_engine_process(pid)) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) engine_processes.emplace_back(fd);
  }
  std::vector<GtkWidget*> open;
  for (auto& [label, w] : windows) open.push_back(w->window);
  for (GtkWidget* window : open) gtk_widget_destroy(window);
  if (settings) g_object_unref(std::exchange(settings, nullptr));
  if (context) g_object_unref(std::exchange(context, nullptr));
}

void Host::Impl::wait_for_engine(std::chrono::milliseconds bound) {
  if (engine_processes.empty()) return;
  EngineWait wait{loop, engine_processes.size()};
  std::vector<guint> sources;
  for (const UniqueFd& fd : engine_processes) {
    sources.push_back(g_unix_fd_add(
        fd.get(), G_IO_IN,
        +[](gint, GIOCondition, gpointer data) -> gboolean {
          auto* w = static_cast<EngineWait*>(data);
          if (--w->left == 0) g_main_loop_quit(w->loop);
          return G_SOURCE_REMOVE;
        },
        &wait));
  }
  const guint timer = g_timeout_add(
      static_cast<guint>(bound.count()),
      +[](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<EngineWait*>(data)->loop);
        return G_SOURCE_CONTINUE;
      },
      &wait);
  // The loop runs again only to let the engine finish: work from other threads stays
  // dropped, and a signal ends the wait early.
  g_main_loop_run(loop);
  g_source_remove(timer);
  for (guint id : sources) {
    if (GSource* s = g_main_context_find_source_by_id(nullptr, id)) g_source_destroy(s);
  }
  if (wait.left > 0) {
    std::fprintf(stderr, "[Host] %zu web engine process(es) still running at exit\n", wait.left);
  }
  engine_processes.clear();
}

}  // namespace tessaryn
