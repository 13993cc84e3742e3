// The host's plug-ins (dialogs, opener, process, clipboard, extra window commands, the
// updater, the close guard, file drops, colour scheme and window geometry): their shared
// state and entry points. Each plug-in lives in its own host/*.cpp file. Main thread only
// unless a member says otherwise.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/args.h"
#include "host/host_commands.h"
#include "host/host_impl.h"

namespace tessaryn {

class Updater;

struct DropState {
  bool active = false;     // an outside drag of files is over the view
  bool requested = false;  // the file list was asked for
  bool dropping = false;
  bool listed = false;     // the file list has arrived
  bool announced = false;  // the page was told of the drag
  guint leave_idle = 0;    // a leave waiting to learn whether a drop follows
  std::vector<std::string> paths;
  int x = 0;
  int y = 0;
};

struct PluginState {
  // Close guard: requests waiting for their page's answer, by request id.
  struct PendingClose {
    std::string label;
    guint timer = 0;    // the window's own bound; a quit's requests share the quit's
    bool quit = false;  // asked for a quit rather than for closing this window
  };
  std::map<std::string, PendingClose> pending_closes;
  // Windows whose page agreed (or did not answer): they close without asking again.
  std::set<std::string> closing;
  // A quit waiting for its pages: the bound's timer and the exit code it ends with.
  struct PendingQuit {
    guint timer = 0;
    int code = 0;
  };
  std::optional<PendingQuit> quit;
  bool signalled = false;  // a signal asked to quit; the next one quits at once

  // Process: what the process asked for when the loop ends, and the pending close of
  // every window after a forced exit or a restart.
  int exit_code = 0;
  bool restart = false;
  guint exit_timer = 0;

  // Updater (created on first use; its methods run on other threads).
  std::shared_ptr<Updater> updater;

  std::map<std::string, DropState> drops;

  // Main-window geometry: a pending save.
  guint geometry_timer = 0;

  // Colour scheme sources.
  GDBusConnection* session_bus = nullptr;
  guint portal_subscription = 0;
  GSettings* interface_settings = nullptr;

  ~PluginState();
};

PluginState& plugin_state(Host::Impl& impl);

// Answers a page's host command: unknown commands and those the ACL does not grant are
// refused; the rest go to their row's handler (host_commands.cpp).
void run_host_command(Host::Impl& impl, HostWindow& w, const std::string& cmd,
                      const std::optional<Json>& args, const HostReply& reply);

// Per window, before it is shown: the close guard, file drops, and for the main window
// its first place (saved geometry that still fits, else the default fitted to the screen).
void attach_window_plugins(Host::Impl& impl, HostWindow& w);
// Once, when the loop starts: the colour-scheme watch.
void start_plugins(Host::Impl& impl);

// Host command handlers (in their files), named by the rows of host_commands.cpp.
void dialog_file(const HostCall& call, const HostReply& reply);
void dialog_message(const HostCall& call, const HostReply& reply);
void opener_open_url(const HostCall& call, const HostReply& reply);
void opener_reveal_path(const HostCall& call, const HostReply& reply);
void clipboard_read_text(const HostCall& call, const HostReply& reply);
void clipboard_write_text(const HostCall& call, const HostReply& reply);
// host_process_exit and host_process_restart.
void process_end(const HostCall& call, const HostReply& reply);
// host_window_create, _set_fullscreen, _set_always_on_top, _set_size and _center.
Result<Json> window_extra_command(const HostCall& call);
// host_window_start_dragging and host_window_start_resize_dragging.
Result<Json> start_window_drag(const HostCall& call);
void updater_command(const HostCall& call, const HostReply& reply);

// Close guard.
void close_window(Host::Impl& impl, HostWindow& w, bool force);
// Quits as the user asked: every page of ours is asked ("host:close-requested", reason
// "quit"); one refusal cancels the quit, otherwise every window closes once all have
// agreed or after the bound, and the process ends with `code`.
void request_quit(Host::Impl& impl, int code);
// Forgets a pending quit and its requests; later answers to them are ignored.
void drop_quit(PluginState& state);
// SIGTERM, SIGINT, SIGHUP: the first asks as request_quit does, the next ends at once.
void quit_on_signal(Host::Impl& impl);
Result<Json> close_reply(const HostCall& call);
void attach_close_guard(HostWindow& w);

void attach_drops(HostWindow& w);
// The main window's saved place when it fits a work area, else the fitted default; then
// keeps the place up to date in the window-state file.
void restore_geometry(Host::Impl& impl, HostWindow& w);
void watch_color_scheme(Host::Impl& impl);

// Closes every window without asking its page; the loop then ends.
void close_all_windows(Host::Impl& impl);

}  // namespace tessaryn
