// The assembly's calls into the subsystems, in one place: their command rows, the
// services started by the setup hook and the clean-up on window destruction and exit.
#pragma once

#include <memory>
#include <string>

#include "core/app_handle.h"
#include "core/command.h"
#include "core/tasks.h"

namespace tessaryn {

struct FsWatcherState;
struct TerminalState;
struct TzagentState;
struct WindowManagerState;
struct CommandBusServerState;
struct RecordsState;

// The shared state objects, created once at assembly and alive until the process ends.
struct AppStates {
  std::shared_ptr<FsWatcherState> fs_watcher;
  // Created with the command rows: its output pipelines need the application handle.
  std::shared_ptr<TerminalState> terminal;
  std::shared_ptr<TzagentState> tzagent;
  std::shared_ptr<WindowManagerState> window_manager;
  std::shared_ptr<CommandBusServerState> command_bus;
  // The record store; its database opens with the first records_* command.
  std::shared_ptr<RecordsState> records;
};

// Creates the state objects in their registration order.
AppStates make_app_states();

// Appends every subsystem's command rows in dispatch order.
void add_subsystem_commands(Dispatcher& dispatcher, AppStates& states, AppHandle& app,
                            TaskRuntime& runtime);

// The setup hook's service start: the command bus (control path from HOME/USERPROFILE,
// port from TESSARYN_COMMAND_BUS_PORT) as a background task.
void start_background_services(AppStates& states, AppHandle& app, TaskRuntime& runtime);

// "New Window" from the menu (main thread): the next index, a secondary window with no
// route, title or size; the outcome is discarded.
void open_window_from_menu(AppStates& states, AppHandle& app);

// A window was destroyed: end the terminal sessions it opened.
void on_window_destroyed(AppStates& states, const std::string& label);

// The event loop ended: end every terminal session, then remove the command bus control
// file if it still names this process.
void on_exit(AppStates& states);

}  // namespace tessaryn
