// The MCP protocol over JSON-RPC 2.0: lifecycle, tools (the bus catalog) and the state
// resource, each forwarded to the running instance's command bus.
#include <algorithm>
#include <iostream>

#include "core/version.h"
#include "mcp/mcp.h"

namespace tessaryn::mcp {

namespace {

// The JSON-RPC 2.0 success envelope; `id` echoes the request's id.
Json rpc_result(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// The error envelope; `id` is null when the request's id could not be read.
Json rpc_error(const Json& id, int code, std::string message) {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"error", Json{{"code", code}, {"message", std::move(message)}}}};
}

// What the bus said went wrong: "HTTP {status}: {error}", with the raw body when it is
// not the bus's usual {"ok": false, "error": ...}.
std::string http_failure(const HttpReply& reply) {
  // A 403 with {"error":"x"} gives "HTTP 403: x"; a non-JSON body "oops" with status 502 gives
  // "HTTP 502: oops".
  std::string error = reply.body;
  if (auto body = parse_json(reply.body)) {
    if (auto text = string_member(*body, "error")) error = *text;
  }
  return "HTTP " + std::to_string(reply.status) + ": " + error;
}

// The `data` of a successful bus answer; none when the answer is not a success.
std::optional<Json> bus_data(const HttpReply& reply) {
  // Only status 200 with an object whose "ok" is true counts; a success without "data" yields JSON
  // null, which is still a success.
  if (reply.status != 200) return std::nullopt;
  auto body = parse_json(reply.body);
  if (!body || !body->is_object() || body->value("ok", false) != true) return std::nullopt;
  const Json* data = member(*body, "data");
  return data ? *data : Json(nullptr);
}

// Appended to each tool description; a catalog entry without a tier arrives as -1 and gets "Tier
// unknown."
const char* tier_note(int64_t tier) {
  switch (tier) {
    case 0:
      return "Tier 0: reads only.";
    case 1:
      return "Tier 1: a visible interface action.";
    case 2:
      return "Tier 2: saves or changes data.";
    case 3:
      return "Tier 3: restricted, refused over the command bus.";
    default:
      return "Tier unknown.";
  }
}

// Tool failures travel as a result with isError true and one text block, not as JSON-RPC errors.
Json tool_text_result(std::string text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})},
              {"isError", is_error}};
}

}  // namespace

// "2025-06-18" is echoed back; an unknown string, a number or null gets the newest,
// kProtocolVersions[0].
std::string negotiate_protocol_version(const Json& requested) {
  if (requested.is_string()) {
    const auto& asked = requested.get_ref<const std::string&>();
    for (std::string_view v : kProtocolVersions) {
      if (v == asked) return asked;
    }
  }
  return std::string(kProtocolVersions[0]);
}

Server::Server(BusLocator locate, std::chrono::milliseconds request_limit)
    : locate_(std::move(locate)), request_limit_(request_limit) {}

// The locator runs for every request, so an instance that starts after this server is still found.
Result<HttpReply> Server::request(std::string_view method, std::string_view target,
                                  std::string_view body) {
  auto bus = locate_();
  if (!bus) return fail(bus.error());
  return bus_request(*bus, method, target, body, request_limit_);
}

std::optional<std::string> Server::handle_line(std::string_view line) {
  // Trailing CR, space and tab are trimmed so CRLF input parses; an all-blank line gets no reply.
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  if (line.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
  auto message = parse_json_described(line);
  // The id cannot be known when parsing fails, so the error carries a null id.
  if (!message)
    return dump_json(rpc_error(nullptr, kParseError, "Parse error: " + message.error()));
  if (message->is_array()) {
    // A batch (revision 2025-03-26): the replies of its requests, in one array.
    if (message->empty()) {
      return dump_json(rpc_error(nullptr, kInvalidRequest, "Invalid Request: empty batch"));
    }
    // Each element is handled on its own; notifications add nothing, and a batch of only
    // notifications yields no line.
    Json replies = Json::array();
    for (const Json& m : *message) {
      if (auto reply = handle_message(m)) replies.push_back(std::move(*reply));
    }
    if (replies.empty()) return std::nullopt;
    return dump_json(replies);
  }
  auto reply = handle_message(*message);
  if (!reply) return std::nullopt;
  return dump_json(*reply);
}

std::optional<Json> Server::handle_message(const Json& message) {
  // Also reached for a non-object element of a batch.
  if (!message.is_object()) {
    return rpc_error(nullptr, kInvalidRequest, "Invalid Request: a message is a JSON object");
  }
  const Json* id = member(message, "id");
  // Presence of "id" makes a request even when its value is invalid: "id": null gets an error
  // reply with a null id.
  const bool is_request = message.contains("id");
  const Json reply_id = (id && (id->is_string() || id->is_number())) ? *id : Json(nullptr);
  const Json* method = member(message, "method");
  if (!method) {
    // A response from the client: this server sends no requests, so there is nothing to
    // match it with.
    if (message.contains("result") || message.contains("error")) return std::nullopt;
    return rpc_error(reply_id, kInvalidRequest, "Invalid Request: no method");
  }
  if (!method->is_string() || message.value("jsonrpc", "") != "2.0" ||
      (is_request && !(id && (id->is_string() || id->is_number())))) {
    // An invalid notification is dropped, since it has no id to answer to.
    if (!is_request) return std::nullopt;
    return rpc_error(reply_id, kInvalidRequest,
                     "Invalid Request: needs \"jsonrpc\": \"2.0\", a method name and a string "
                     "or number id");
  }
  const auto& name = method->get_ref<const std::string&>();
  // Notifications (notifications/initialized, notifications/cancelled, ...) need no answer
  // and change nothing here.
  if (!is_request) return std::nullopt;
  const Json* params = member(message, "params");
  // An array of params is refused; missing params become an empty object.
  if (params && !params->is_object()) {
    return rpc_error(reply_id, kInvalidParams, "Invalid params: params is an object");
  }
  const Json no_params = Json::object();
  auto answer = dispatch(name, params ? *params : no_params);
  if (!answer) return rpc_error(reply_id, answer.error().code, answer.error().message);
  return rpc_result(reply_id, std::move(*answer));
}

// Exact method names only; ping answers an empty object and the template list is always empty.
Server::Answer Server::dispatch(const std::string& method, const Json& params) {
  if (method == "initialize") return initialize(params);
  if (method == "ping") return Json::object();
  if (method == "tools/list") return list_tools();
  if (method == "tools/call") return call_tool(params);
  if (method == "resources/list") return list_resources();
  if (method == "resources/templates/list") return Json{{"resourceTemplates", Json::array()}};
  if (method == "resources/read") return read_resource(params);
  return std::unexpected(RpcError{kMethodNotFound, "Method not found: " + method});
}

Server::Answer Server::initialize(const Json& params) {
  const Json* asked = member(params, "protocolVersion");
  // A missing protocolVersion counts as null and gets the newest revision. The stored choice later
  // decides whether call_tool adds structuredContent.
  protocol_version_ = negotiate_protocol_version(asked ? *asked : Json(nullptr));
  return Json{
      {"protocolVersion", protocol_version_},
      {"capabilities", Json{{"tools", Json{{"listChanged", false}}},
                            {"resources", Json{{"subscribe", false}, {"listChanged", false}}}}},
      {"serverInfo",
       Json{{"name", "tessaryn-desktop"}, {"title", "Tessaryn Desktop"}, {"version", kAppVersion}}},
      {"instructions",
       "Drives the running Tessaryn Desktop through its command bus. Each tool is one "
       "interface command (domain_action); the resource tessaryn://state is the interface's "
       "current state. Executing commands needs 'Allow UI Control' switched on in the "
       "application's Settings."}};
}

Server::Answer Server::list_tools() {
  // include_unavailable=true lists every command; the unavailable ones are marked in their
  // description. A failure to locate or reach the bus becomes kNoInstance, and a refusal from the
  // bus becomes kInternalError.
  auto reply = request("GET", "/v1/commands?include_unavailable=true", "");
  if (!reply) return std::unexpected(RpcError{kNoInstance, reply.error()});
  auto data = bus_data(*reply);
  if (!data) return std::unexpected(RpcError{kInternalError, http_failure(*reply)});
  const Json* commands = member(*data, "commands");
  if (!commands || !commands->is_array()) {
    return std::unexpected(RpcError{kInternalError, "The command bus's catalog lists no commands"});
  }
  Json tools = Json::array();
  // Cleared only after the catalog proved usable, so a failed refresh keeps the previous mapping.
  tools_.clear();
  for (const Json& c : *commands) {
    auto domain = string_member(c, "domain");
    auto action = string_member(c, "action");
    // Entries without a domain or an action get no tool and no mapping.
    if (!domain || !action || domain->empty() || action->empty()) continue;
    std::string name = *domain + "_" + *action;
    const int64_t tier = c.value("tier", int64_t{-1});
    std::string description = c.value("description", std::string());
    // "Opens a panel" with tier 1 gives "Opens a panel. Tier 1: a visible interface action."; an
    // empty description gives only the tier note.
    if (!description.empty() && description.back() != '.') description += '.';
    description += (description.empty() ? "" : " ") + std::string(tier_note(tier));
    if (c.value("available", true) == false) {
      description += " Not available in the interface's current state.";
    }
    const Json* plan = member(c, "payloadSchema");
    // The bus's schema is used only when it is an object of type "object"; otherwise any object is
    // accepted.
    Json schema = (plan && plan->is_object() && plan->value("type", "") == "object")
                      ? *plan
                      : Json{{"type", "object"}};
    tools.push_back(Json{{"name", name},
                         {"description", std::move(description)},
                         {"inputSchema", std::move(schema)},
                         {"annotations", Json{{"readOnlyHint", tier == 0}}}});
    // With duplicate names, find() below returns the first one.
    tools_.emplace_back(std::move(name), std::make_pair(std::move(*domain), std::move(*action)));
  }
  return Json{{"tools", std::move(tools)}};
}

Server::Answer Server::call_tool(const Json& params) {
  auto name = string_member(params, "name");
  if (!name || name->empty()) {
    return std::unexpected(RpcError{kInvalidParams, "Invalid params: tools/call needs a name"});
  }
  const Json* args = member(params, "arguments");
  if (args && !args->is_object()) {
    return std::unexpected(RpcError{kInvalidParams, "Invalid params: arguments is an object"});
  }
  auto find = [&]() -> const std::pair<std::string, std::string>* {
    for (const auto& [tool, target] : tools_) {
      if (tool == *name) return &target;
    }
    return nullptr;
  };
  const auto* target = find();
  if (!target) {
    // Not in the last catalog read (or none was read yet): read it again.
    auto listed = list_tools();
    if (!listed && listed.error().code == kNoInstance) {
      // Reported as a tool result so the client sees the start-up advice as the tool's text.
      return tool_text_result(listed.error().message, true);
    }
    target = find();
  }
  std::pair<std::string, std::string> guessed;
  if (!target) {
    // Unknown to the catalog: the bus names what it does not know in its own answer.
    const size_t cut = name->find('_');
    if (cut == std::string::npos || cut == 0 || cut + 1 == name->size()) {
      return tool_text_result("Unknown tool '" + *name + "': tools are named domain_action", true);
    }
    guessed = {name->substr(0, cut), name->substr(cut + 1)};
    target = &guessed;
  }
  const Json body{{"domain", target->first},
                  {"action", target->second},
                  {"payload", args ? *args : Json::object()}};
  // Bus and transport errors alike come back as isError results with the failure text.
  auto reply = request("POST", "/v1/commands/execute", dump_json(body));
  if (!reply) return tool_text_result(reply.error(), true);
  auto data = bus_data(*reply);
  if (!data) return tool_text_result(http_failure(*reply), true);
  Json result = tool_text_result(dump_json(*data), false);
  // Structured results came with revision 2025-06-18.
  if (data->is_object() && protocol_version_ >= "2025-06-18") result["structuredContent"] = *data;
  return result;
}

Server::Answer Server::list_resources() {
  // Fixed, with no bus call; only kStateUri exists.
  return Json{
      {"resources", Json::array({Json{{"uri", kStateUri},
                                      {"name", "state"},
                                      {"title", "Interface state"},
                                      {"description",
                                       "The running interface's state: route, open record forms, "
                                       "table, panels."},
                                      {"mimeType", "application/json"}}})}};
}

Server::Answer Server::read_resource(const Json& params) {
  auto uri = string_member(params, "uri");
  if (!uri)
    return std::unexpected(RpcError{kInvalidParams, "Invalid params: resources/read needs a uri"});
  // Any other URI is kResourceNotFound, even when no instance runs.
  if (*uri != kStateUri) {
    return std::unexpected(RpcError{kResourceNotFound, "Resource not found: " + *uri});
  }
  auto reply = request("GET", "/v1/state", "");
  if (!reply) return std::unexpected(RpcError{kNoInstance, reply.error()});
  auto data = bus_data(*reply);
  if (!data) return std::unexpected(RpcError{kInternalError, http_failure(*reply)});
  return Json{{"contents", Json::array({Json{{"uri", kStateUri},
                                             {"mimeType", "application/json"},
                                             {"text", dump_json(*data)}}})}};
}

// One Server serves the whole stream, so the negotiated revision and the tool map carry over
// between lines. Each reply is flushed at once; the result is 1 when writing fails and 0 when
// input ends.
int serve(std::istream& in, std::ostream& out, BusLocator locate) {
  Server server(std::move(locate));
  std::string line;
  while (std::getline(in, line)) {
    if (auto reply = server.handle_line(line)) {
      out << *reply << '\n';
      out.flush();
      if (!out) return 1;  // the client is gone
    }
  }
  return 0;
}

int run_stdio() {
  // Unsynced and untied streams avoid a flush before each read; serve flushes each reply itself.
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  return serve(std::cin, std::cout, control_file_locator());
}

}  // namespace tessaryn::mcp
