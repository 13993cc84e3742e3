// Ending sessions: the kill sequence and the reaper threads that run it off the caller's
// thread.
#include <signal.h>

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/process.h"
#include "terminal/session.h"

namespace tessaryn {
namespace terminal_detail {

// The kill sequence, run once per record when it leaves the registry: the shell's
// children, its process group, then the shell itself, which is reaped only at the end,
// so its process id (and group id) cannot have been reused by anyone we signal.
//
// The group is signalled with kill(2) itself: the kill program on Debian 12 (procps-ng
// 4.0.2) reads "kill -9 -4242 4242" as a signal to process group 4, which can end
// unrelated processes (or, for group 1, all of the user's).
void discard(Session& session) {
  session.ended = true;
  std::call_once(session.kill_once, [&] {
    pid_t pid = session.pid ? static_cast<pid_t>(*session.pid) : session.child->pid();
    if (pid > 1) {
      ProcessSpec params;
      params.timeout = std::chrono::seconds(5);
      params.argv = {"pkill", "-KILL", "-P", std::to_string(pid)};
      (void)run_process(params);
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    session.child->kill_and_reap();
  });
}

}  // namespace terminal_detail

using namespace terminal_detail;

size_t kill_sessions(TerminalState& state, const std::optional<std::string>& window_label) {
  std::vector<std::shared_ptr<Session>> removed;
  {
    std::unique_lock lock(state.registry->mutex);
    auto& sessions = state.registry->sessions;
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (!window_label || it->second->window_label == *window_label) {
        removed.push_back(std::move(it->second));
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The kill sequence ends in waitpid, which a shell stuck in the kernel (a hung network
  // mount) can hold up for good: it runs on a thread of its own, so the caller (the main
  // thread, as a window closes) never waits for it.
  auto registry = state.registry;
  for (auto& session : removed) {
    {
      std::lock_guard lock(registry->reapers_mutex);
      ++registry->live_reapers;
    }
    try {
      std::thread([registry, session] {
        name_thread("pty-reaper");
        discard(*session);
        {
          std::lock_guard lock(registry->reapers_mutex);
          --registry->live_reapers;
        }
        registry->reapers_cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      {
        std::lock_guard lock(registry->reapers_mutex);
        --registry->live_reapers;
      }
      discard(*session);  // no thread to be had: here, as before
    }
  }
  return removed.size();
}

bool wait_for_kills(TerminalState& state, std::chrono::milliseconds limit) {
  std::unique_lock lock(state.registry->reapers_mutex);
  return state.registry->reapers_cv.wait_for(lock, limit,
                                             [&] { return state.registry->live_reapers == 0; });
}

}  // namespace tessaryn
