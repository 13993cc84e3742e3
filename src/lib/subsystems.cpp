/*
 * Wires the run function to each subsystem. make_app_states creates the shared state objects.
 * add_subsystem_commands then adds the terminal state and registers every subsystem's command rows
 * with the dispatcher. The remaining functions are hooks the run loop calls at setup, on the
 * new-window menu item, on window destruction and on exit.
 */
#include "lib/subsystems.h"

#include "auth/auth.h"
#include "command_bus_server/command_bus_server.h"
#include "command_bus_server/state.h"
#include "fs_bridge/fs_bridge.h"
#include "installer/installer.h"
#include "ports/ports.h"
#include "records/records.h"
#include "terminal/terminal.h"
#include "tzagent/tzagent.h"
#include "window/window.h"

namespace tessaryn {

AppStates make_app_states() {
  AppStates states;
  states.fs_watcher = make_fs_watcher_state();
  states.tzagent = make_tzagent_state();
  states.window_manager = std::make_shared<WindowManagerState>();
  states.command_bus = make_command_bus_state();
  states.records = make_records_state();
  return states;
}

void add_subsystem_commands(Dispatcher& dispatcher, AppStates& states, AppHandle& app,
                            TaskRuntime& runtime) {
  // The terminal state needs the application handle, so it is made here and not in
  // make_app_states. Until this point states.terminal is empty, which the hooks below check.
  states.terminal = make_terminal_state(app);
  // The command table, in dispatch order.
  dispatcher.add(fs_bridge_commands(states.fs_watcher, app));
  dispatcher.add(terminal_commands(states.terminal, app));
  dispatcher.add(tzagent_commands(states.tzagent, states.command_bus, app, runtime));
  dispatcher.add(auth_commands(app));
  // These rows use default options: the real log, the listed shells and the process environment,
  // with a running-install list of their own.
  dispatcher.add(installer_commands());
  dispatcher.add(ports_commands());
  dispatcher.add(records_commands(states.records, app));
  dispatcher.add(window_commands(states.window_manager, app));
  dispatcher.add(command_bus_commands(states.command_bus, app));
}

void start_background_services(AppStates& states, AppHandle& app, TaskRuntime& runtime) {
  set_control_path_from_env(*states.command_bus);
  start_command_bus_server(app, states.command_bus, runtime, command_bus_port_from_env());
}

void open_window_from_menu(AppStates& states, AppHandle& app) {
  // fetch_add gives each caller a distinct index even when the menu and a second launch race. The
  // window's creation result is discarded.
  const uint64_t index = states.window_manager->next_window_index.fetch_add(1);
  (void)create_secondary_window(app, index, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

void on_window_destroyed(AppStates& states, const std::string& label) {
  if (states.terminal) kill_sessions(*states.terminal, label);
}

void on_exit(AppStates& states) {
  // Terminal sessions first, then the control file.
  if (states.terminal) {
    // nullopt stands in for the label that on_window_destroyed passes for one window.
    kill_sessions(*states.terminal, std::nullopt);
    // Signals are sent at once; a shell that cannot be reaped does not hold up the exit.
    wait_for_kills(*states.terminal, std::chrono::seconds(3));
  }
  remove_control_file_if_ours(*states.command_bus);
}

}  // namespace tessaryn
