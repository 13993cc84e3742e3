// The host commands ("host_<area>_<action>") as rows: the name, whether the interface is
// granted it, and the handler that answers it on the main thread. The rows are the one
// source of the configuration's ACL: a name without a row is unknown ("Command {} not
// found"), one the ACL does not grant is refused ("Command {} not allowed by ACL").
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "host/host.h"

namespace tessaryn {

struct HostWindow;

// Answers a host command (main thread), exactly once.
using HostReply = std::function<void(Result<Json>)>;

// One call of a host command: the calling window and its decoded arguments object.
struct HostCall {
  Host::Impl& impl;
  HostWindow& window;
  const std::string& command;
  const Json& args;
};

using HostCommandHandler = void (*)(const HostCall& call, const HostReply& reply);

struct HostCommandRow {
  std::string_view name;
  bool granted;
  // None for a command that is only ever refused (the ask dialog).
  HostCommandHandler handler;
};

std::span<const HostCommandRow> host_command_table();
// The row named exactly `name`; none when the name is unknown.
const HostCommandRow* find_host_command(std::string_view name);
// The names the interface may call, in table order.
std::vector<std::string> granted_host_commands();

}  // namespace tessaryn
