// The command bus: a loopback HTTP/1.1 server through which local tools holding the bus
// token read the interface's command catalog and state and execute interface commands.
// Requests that need the interface go to one window as "desktop-command-bus-request"
// and wait (without holding a worker thread) for the window's `command_bus_reply`.
//
// Routes: GET /v1/health and /health (no token), GET /v1/commands, GET /v1/state,
// POST /v1/commands/execute (also needs UI control on). One request per connection;
// every answer is JSON with "Connection: close".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "command_bus_server/state.h"
#include "core/app_handle.h"
#include "core/command.h"
#include "core/tasks.h"

namespace tessaryn {

inline constexpr uint16_t kDefaultCommandBusPort = 43110;

// TESSARYN_COMMAND_BUS_PORT as an unsigned 16-bit decimal (not trimmed); 43110 when the
// variable is absent, not text or not a number.
uint16_t command_bus_port_from_env();

struct CommandBusServerOptions {
  // Limit on each single socket read (not on the whole request).
  std::chrono::milliseconds read_timeout{5000};
  // Upper bound of a bridge request's wait for the window's reply (tests shorten it; the
  // time-out text still names the wait that was asked for).
  std::chrono::milliseconds max_bridge_wait{65000};
  // Runs on a worker once start-up is over: after the control file and the "listening"
  // line, with the bound port, or 0 when no listener could be bound.
  std::function<void(uint16_t)> on_ready;
};

// Binds 127.0.0.1:port (falling back to an ephemeral port), stores the port, writes the
// control file and accepts connections on the runtime's io_context. Returns at once.
void start_command_bus_server(AppHandle& app, std::shared_ptr<CommandBusServerState> state,
                              TaskRuntime& runtime, uint16_t port);
void start_command_bus_server(AppHandle& app, std::shared_ptr<CommandBusServerState> state,
                              TaskRuntime& runtime, uint16_t port, CommandBusServerOptions options);

// Stores HOME (else USERPROFILE)/.tessaryn/desktop-control.json as the control path;
// leaves it unset when neither variable is set.
void set_control_path_from_env(CommandBusServerState& state);

// Writes the control file (CommandBusInfo, pretty-printed, owner-only). Failures are
// silent.
void write_control_file(CommandBusServerState& state);

// At exit: deletes the control file only if its "pid" is this process's id, so a file
// written by another running instance stays. Silent on every failure.
void remove_control_file_if_ours(CommandBusServerState& state);

// `command_bus_reply`, `command_bus_set_enabled`, `command_bus_get_info`, in that order
// (all run on the main thread).
std::vector<CommandRow> command_bus_commands(std::shared_ptr<CommandBusServerState> state,
                                             AppHandle& app);

}  // namespace tessaryn
