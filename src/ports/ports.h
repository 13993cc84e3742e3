// Local ports manager: finds the development servers listening on local TCP ports
// (through "lsof" and the /proc process table), classifies them, stops one, and opens
// one in the user's browser.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/json.h"
#include "core/opener.h"
#include "core/result.h"

namespace tessaryn {

struct ProcessInfo {
  std::string name;               // what the process table calls it ("node", "python3")
  std::vector<std::string> argv;  // raw bytes of each argument
};
// Process id -> process, read once per command.
using ProcessSnapshot = std::map<uint32_t, ProcessInfo>;

// One listening socket that survived the filters, as "lsof" reported it.
struct Listener {
  uint16_t port = 0;
  uint32_t pid = 0;
  std::string command;  // the "lsof" command name
  bool operator==(const Listener&) const = default;
};

struct PortsOptions {
  std::string lsof = "lsof";  // looked up on PATH
  std::filesystem::path proc_root = "/proc";
  // ports_open_external hands its target to the core opener with these.
  OpenerOptions opener;
  // The application's own process id (its command bus listens in it); 0: this process.
  uint32_t self_pid = 0;
};

ProcessSnapshot take_process_snapshot(const std::filesystem::path& proc_root = "/proc");

// Parses "lsof -F pcn" output, dropping excluded programs and unlikely high ports; the
// first listener of a port wins.
std::vector<Listener> parse_lsof_listeners(std::string_view output);

// Classifies each listener into a `ProcessItem` object, ascending by port.
Json build_process_items(const std::vector<Listener>& listeners, const ProcessSnapshot& snapshot);

// Snapshot, lsof, parse, classify. An lsof that cannot be started gives no items. Items of
// the application's own processes carry `own: true`: its own process and the servers it
// started through the installer runner (the agent runtime), whose environment names it.
Json list_ports(const PortsOptions& options = {});

// The error ports_stop answers for the application's own process id, none for others.
std::optional<std::string> refuse_stopping_self(uint32_t pid, const PortsOptions& options = {});

// SIGKILL to `pid` when it is in a fresh snapshot; true when the signal was delivered.
bool stop_port_process(uint32_t pid, const PortsOptions& options = {});

// Rows, in order: ports_list, ports_stop, ports_open_external.
std::vector<CommandRow> ports_commands();
std::vector<CommandRow> ports_commands(PortsOptions options);

}  // namespace tessaryn
