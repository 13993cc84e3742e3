// Terminal sessions: interactive login shells on pseudo-terminals, streamed to every
// window as "terminal:data" events and ended with exactly one "terminal:exit" each.
//
// One TerminalState serves the whole application. Each session remembers the window
// that created it, so closing a window ends only that window's shells. Output of a
// session flows through two threads of its own (PTY reader, event emitter) and is
// coalesced (4 ms quiet gap or 32 KiB pending) into events; while more than
// `max_undelivered_bytes` of a session's output waits for the interface, the reader
// stops reading, so a flooding program blocks on the PTY as it would in any terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "core/command.h"

namespace tessaryn {

struct TerminalOptions {
  // The application environment ("NAME=value" entries) that shells are started from.
  // None: the process environment, read at each creation. Tests set it to start shells
  // under a chosen environment without touching the process's own.
  std::optional<std::vector<std::string>> environment;
  // Output of one session that may be read but not yet delivered to the interface. Deep
  // enough that the page never waits for the host between its acknowledgements during
  // a flood; an interrupt drops what is read and not yet handed to a page, so the depth
  // does not delay the prompt after Ctrl+C.
  size_t max_undelivered_bytes = 8 * 1024 * 1024;
};

namespace terminal_detail {
struct Registry;  // the session map behind a shared mutex, plus the event sink
}

// Created once at start-up and alive as long as the application. The destructor ends
// every session and waits (a few seconds at most) for their pipelines to finish; after
// it no event is emitted through `app`.
struct TerminalState {
  explicit TerminalState(AppHandle& app, TerminalOptions options = {});
  ~TerminalState();
  TerminalState(const TerminalState&) = delete;
  TerminalState& operator=(const TerminalState&) = delete;

  // Shared with the emitter threads, which remove their session when its shell ends.
  std::shared_ptr<terminal_detail::Registry> registry;
  // Source of session numbers: "session-{n}" / "shell-{n+1}". Incremented once per
  // creation that got as far as a running shell.
  std::atomic<uint64_t> next_id{0};
  TerminalOptions options;
};

std::shared_ptr<TerminalState> make_terminal_state(AppHandle& app, TerminalOptions options = {});

// Ends the sessions created by the window `window_label` (none: every session), running
// the kill sequence on each; answers how many there were. Called when a window is
// destroyed and at exit.
// The kill sequences run on threads of their own: this returns without waiting for them.
size_t kill_sessions(TerminalState& state, const std::optional<std::string>& window_label);
// Waits up to `limit` for the kill sequences started by kill_sessions; false when some are
// still running (a shell that cannot be reaped yet).
bool wait_for_kills(TerminalState& state, std::chrono::milliseconds limit);

// The display name of a live session ("shell-{n+1}" until renamed); none when the id is
// not in the registry.
std::optional<std::string> session_name(TerminalState& state, const std::string& session_id);

// terminal_create_session, terminal_kill_session, terminal_kill_all_sessions,
// terminal_rename_session, terminal_send_input, terminal_resize, terminal_get_cwd (all
// tasks).
std::vector<CommandRow> terminal_commands(std::shared_ptr<TerminalState> state, AppHandle& app);

}  // namespace tessaryn
