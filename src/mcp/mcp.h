// `tessaryn-desktop --mcp`: a Model Context Protocol server on standard input and output
// (JSON-RPC 2.0, one message per line) that reaches the running instance through its
// command bus. The bus catalog's commands become tools ("domain:action" is the tool
// "domain_action"), a call is POST /v1/commands/execute, and the interface state is the
// resource tessaryn://state. The instance is looked up afresh for every request through
// the control file, so a client started before the application finds it once it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tessaryn::mcp {

// Protocol revisions this server speaks, newest first. Revisions from 2026 drop the
// initialize handshake altogether and are not served here.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};
inline constexpr std::string_view kStateUri = "tessaryn://state";

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// No running instance to forward to (an implementation-defined server error).
inline constexpr int kNoInstance = -32000;
// MCP's code for a resource URI that names nothing.
inline constexpr int kResourceNotFound = -32002;

// The client's version when this server speaks it, else the newest one it speaks.
std::string negotiate_protocol_version(const Json& requested);

// Where the command bus of a running instance listens and the token it wants.
struct BusAddress {
  uint16_t port = 0;
  std::string token;
};

// HOME (else USERPROFILE)/.tessaryn/desktop-control.json; none without a home directory.
std::optional<std::filesystem::path> default_control_file();

// Reads the control file. Only its port and token are used: the bus listens on
// 127.0.0.1 alone, so the token is never sent anywhere else, whatever the file's url says.
// The error says that no instance is running and how to start one.
Result<BusAddress> read_control_file(const std::filesystem::path& file);

// The text every "no instance" answer carries, with the reason after it.
std::string no_instance_text(std::string_view reason);

struct HttpReply {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:port with the bearer token; the bus answers and closes
// the connection. The error is the "no instance" text when nothing listens there, else
// what went wrong on the socket. `limit` bounds each wait for the socket.
Result<HttpReply> bus_request(const BusAddress& bus, std::string_view method,
                              std::string_view target, std::string_view body,
                              std::chrono::milliseconds limit);

// Finds the bus for one request; the default reads default_control_file().
using BusLocator = std::function<Result<BusAddress>()>;
BusLocator control_file_locator();

class Server {
 public:
  explicit Server(BusLocator locate,
                  std::chrono::milliseconds request_limit = std::chrono::seconds(70));

  // One line from the client: the reply line, or none for a notification (or a batch of
  // notifications).
  std::optional<std::string> handle_line(std::string_view line);

 private:
  struct RpcError {
    int code;
    std::string message;
  };
  using Answer = std::expected<Json, RpcError>;

  std::optional<Json> handle_message(const Json& message);
  Answer dispatch(const std::string& method, const Json& params);
  Answer initialize(const Json& params);
  Answer list_tools();
  Answer call_tool(const Json& params);
  Answer list_resources();
  Answer read_resource(const Json& params);
  Result<HttpReply> request(std::string_view method, std::string_view target,
                            std::string_view body);

  BusLocator locate_;
  std::chrono::milliseconds request_limit_;
  std::string protocol_version_ = std::string(kProtocolVersions[0]);
  // Tool name to (domain, action) from the last catalog read.
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> tools_;
};

// Reads messages from `in` until it ends and writes each reply line to `out`, flushed.
int serve(std::istream& in, std::ostream& out, BusLocator locate);

// The --mcp mode on the process's standard input and output; returns the exit status.
int run_stdio();

}  // namespace tessaryn::mcp
