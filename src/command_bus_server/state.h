// The command bus's shared state: created once at assembly, shared by the server task,
// every connection, the bus commands and the agent-run task (which reads the port, the
// token and the UI-control flag when it composes a run).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"

namespace tessaryn {

// What a window answers to a bridge request (through command_bus_reply).
struct CommandBusReply {
  uint16_t status = 200;
  bool ok = true;
  std::optional<Json> data;
  std::optional<std::string> error;
};

// One-shot receiver of a bridge reply; defined by the bridge.
class PendingReply;

struct CommandBusServerState {
  const std::string token;  // 64 lowercase hex characters, fixed for the process

  std::mutex pending_mutex;
  std::map<std::string, std::shared_ptr<PendingReply>> pending_replies;

  std::mutex control_path_mutex;
  std::optional<std::filesystem::path> control_path;

  std::atomic<uint16_t> port{0};
  std::atomic<bool> ui_control_enabled{false};

  explicit CommandBusServerState(std::string token_value) : token(std::move(token_value)) {}
};

// A fresh state: token from two random v4 UUIDs, UI control from
// TESSARYN_UI_CONTROL_ENABLED (trimmed, ASCII lower-cased; on for "1", "true", "yes").
std::shared_ptr<CommandBusServerState> make_command_bus_state();

// Parses the UI-control switch value (exposed for tests).
bool ui_control_switch_from(const std::optional<std::string>& value);

// The CommandBusInfo object {url, port, token, pid, ui_control_enabled}.
Json command_bus_info(const CommandBusServerState& state);

}  // namespace tessaryn
