// The host commands ("host_<area>_<action>") and which of them the interface is granted.
// This table is the one source of the configuration's ACL: a command it does not list
// is unknown, one it lists without the grant is refused ("Command {} not allowed by ACL").
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn {

struct HostCommandInfo {
  std::string_view name;
  bool granted;
};

std::span<const HostCommandInfo> host_command_table();
// The names the interface may call, in table order.
std::vector<std::string> granted_host_commands();

}  // namespace tessaryn
