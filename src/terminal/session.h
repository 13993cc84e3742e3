// What the terminal's own files share: a session record, the registry of live sessions,
// and the steps each file provides (creation, output pipeline, kill sequence, input).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/app_handle.h"
#include "core/args.h"
#include "core/command.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/result.h"
#include "terminal/output.h"
#include "terminal/pty.h"
#include "terminal/terminal.h"

namespace tessaryn::terminal_detail {

inline constexpr size_t kReadSize = 16384;

// One registry entry; it owns every handle of the session. The descriptors close and
// the shell is reaped when the last reference goes (a command still writing to the
// session keeps it alive until its write returns, so a descriptor is never closed
// under a running call).
struct Session {
  std::string window_label;
  std::optional<uint32_t> pid;
  UniqueFd master;  // resizing and, under writer_mutex, the shell's input
  std::mutex writer_mutex;
  std::unique_ptr<ShellChild> child;
  std::mutex name_mutex;
  std::string name;
  std::once_flag kill_once;
  std::atomic<bool> ended{false};  // left the registry: pending input writes give up
  // The output pipeline's queue, where input that interrupts the program leaves its mark.
  std::shared_ptr<ChunkQueue> output;

  Session(std::string label, std::unique_ptr<ShellChild> shell, UniqueFd master_fd,
          std::string display_name)
      : window_label(std::move(label)),
        pid(static_cast<uint32_t>(shell->pid())),
        master(std::move(master_fd)),
        child(std::move(shell)),
        name(std::move(display_name)) {}
};

struct Registry {
  std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<Session>> sessions;

  // Where events go; null once the state is gone.
  std::shared_mutex sink_mutex;
  AppHandle* app = nullptr;

  size_t max_undelivered = 0;
  std::atomic<bool> closing{false};

  std::mutex pipelines_mutex;
  std::condition_variable pipelines_cv;
  size_t live_pipelines = 0;

  // Kill sequences running on their own threads (kill_sessions).
  std::mutex reapers_mutex;
  std::condition_variable reapers_cv;
  size_t live_reapers = 0;
};

void name_thread(const char* name);

// Registry look-ups (terminal.cpp). take_session removes the entry and hands it over.
std::shared_ptr<Session> find_session(Registry& registry, const std::string& id);
std::shared_ptr<Session> take_session(Registry& registry, const std::string& id);

// terminal_create_session: opens the PTY, starts the shell and its pipeline, registers
// the session; answers its id (spawn.cpp).
Result<Json> create_session(TerminalState& state, const Args& args, const CallContext& ctx);

// Starts the reader and emitter threads of a session whose terminal side `reader_fd`
// reads into `queue` (pipeline.cpp). The emitter removes the session and emits
// "terminal:exit" once the terminal side closes, and "terminal:interrupt" at each
// interrupt mark. Throws when a thread cannot be started.
void start_pipeline(const std::shared_ptr<Registry>& registry, const std::string& id,
                    const std::string& window_label, UniqueFd reader_fd,
                    std::shared_ptr<ChunkQueue> queue);

// The kill sequence, run once per session when it leaves the registry (kill.cpp).
void discard(Session& session);

// Writes all of `data` to the shell, giving up once the session has ended (input.cpp).
// When `data` holds a key that makes the terminal signal the foreground program and
// throw away its pending output (ISIG without NOFLSH: Ctrl+C, Ctrl+\, Ctrl+Z as the
// terminal is set up now), the output pipeline gets an interrupt mark before the write.
Result<Json> write_input(Session& session, const std::string& data);

}  // namespace tessaryn::terminal_detail
