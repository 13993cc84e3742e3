/*
 * Creates and describes the shared bus state. make_command_bus_state gives it a fresh token and
 * reads the UI-control flag from the environment, and command_bus_info reports the current port
 * and flag.
 */
#include "command_bus_server/state.h"

#include <unistd.h>

#include "core/env.h"
#include "core/uuid.h"

namespace tessaryn {

// Only ASCII white space is trimmed and only A-Z are lowered: " Yes\n" turns it on, while "on" or
// "2" leave it off.
bool ui_control_switch_from(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string& v = *value;
  size_t b = 0, e = v.size();
  auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (b < e && space(v[b])) ++b;
  while (e > b && space(v[e - 1])) --e;
  std::string t = v.substr(b, e - b);
  for (auto& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return t == "1" || t == "true" || t == "yes";
}

std::shared_ptr<CommandBusServerState> make_command_bus_state() {
  auto state = std::make_shared<CommandBusServerState>(uuid_v4_simple() + uuid_v4_simple());
  state->ui_control_enabled = ui_control_switch_from(env_text("TESSARYN_UI_CONTROL_ENABLED"));
  return state;
}

Json command_bus_info(const CommandBusServerState& state) {
  const uint16_t port = state.port.load();
  // The url uses the port as last stored, which is 0 before the listener has bound.
  return Json{{"url", "http://127.0.0.1:" + std::to_string(port)},
              {"port", port},
              {"token", state.token},
              {"pid", static_cast<uint64_t>(::getpid())},
              {"ui_control_enabled", state.ui_control_enabled.load()}};
}

}  // namespace tessaryn
