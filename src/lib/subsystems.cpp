#include "lib/subsystems.h"

#include "command_bus_server/command_bus_server.h"
#include "command_bus_server/state.h"
#include "window/window.h"

namespace tessaryn {

AppStates make_app_states() {
  AppStates states;
  // FsWatcherState, TerminalState and TzagentState come first once their modules land.
  states.window_manager = std::make_shared<WindowManagerState>();
  states.command_bus = make_command_bus_state();
  return states;
}

void add_subsystem_commands(Dispatcher& dispatcher, AppStates& states, AppHandle& app,
                            TaskRuntime& /*runtime*/) {
  dispatcher.add(window_commands(states.window_manager, app));
  dispatcher.add(command_bus_commands(states.command_bus, app));
}

void start_background_services(AppStates& states, AppHandle& app, TaskRuntime& runtime) {
  set_control_path_from_env(*states.command_bus);
  start_command_bus_server(app, states.command_bus, runtime, command_bus_port_from_env());
}

void open_window_from_menu(AppStates& states, AppHandle& app) {
  const uint64_t index = states.window_manager->next_window_index.fetch_add(1);
  (void)create_secondary_window(app, index, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt);
}

void on_window_destroyed(AppStates& /*states*/, const std::string& /*label*/) {}

void on_exit(AppStates& states) {
  // Terminal sessions end first once that module is wired in; then the control file.
  remove_control_file_if_ours(*states.command_bus);
}

}  // namespace tessaryn
