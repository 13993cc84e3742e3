// Decoding of the run request, composition of the POST body and the addresses and texts
// derived from it.
#include "command_bus_server/state.h"
#include "tzagent/tzagent.h"

namespace tessaryn {
namespace {

// Decodes an optional member (missing or null is absent) with the command surface's
// value decoders.
template <class T>
Result<std::optional<T>> optional_field(const Json& data, const char* key) {
  // Missing and null are both treated as absent and succeed. A present value must decode as T. For
  // example, "run_id": null is absent, while "run_id": 5 fails with the decoder's type error.
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return std::optional<T>{};
  auto v = decode_value<T>(*it);
  if (!v) return fail(v.error());
  return std::optional<T>(std::move(*v));
}

// A required string member: null is a wrong type, absence is reported by the caller.
Result<std::optional<std::string>> required_string(const Json& data, const char* key) {
  // Only a missing key yields an empty optional. Any present value, null included, goes to the
  // string decoder.
  auto it = data.find(key);
  if (it == data.end()) return std::optional<std::string>{};
  auto v = decode_value<std::string>(*it);
  if (!v) return fail(v.error());
  return std::optional<std::string>(std::move(*v));
}

}  // namespace

// All member type errors are reported before any missing-field error. A payload with "url": 3 and
// no chat_id therefore reports the url type first.
Result<TzagentRunRequestPayload> decode_run_request(const Json& data) {
  if (!data.is_object()) {
    // A non-object payload (array, string, null) fails before any member is inspected.
    return fail("invalid type: " + describe_json_value(data) +
                ", expected struct TzagentRunRequestPayload");
  }
  TzagentRunRequestPayload p;
  // Types of the members that are present come first, then the missing required keys in
  // the order chat_id, url, body.
  auto chat_id = required_string(data, "chat_id");
  if (!chat_id) return fail(chat_id.error());
  auto run_id = optional_field<std::string>(data, "run_id");
  if (!run_id) return fail(run_id.error());
  auto url = required_string(data, "url");
  if (!url) return fail(url.error());
  // Missing or null headers mean none. Any other non-object fails, and every value must be a
  // string. Pairs are appended in the order the Json object iterates them.
  if (auto it = data.find("headers"); it != data.end() && !it->is_null()) {
    if (!it->is_object()) {
      return fail("invalid type: " + describe_json_value(*it) +
                  ", expected a map of header names to values");
    }
    for (const auto& [name, value] : it->items()) {
      auto v = decode_value<std::string>(value);
      if (!v) return fail(v.error());
      p.headers.emplace_back(name, std::move(*v));
    }
  }
  auto session = optional_field<std::string>(data, "actualSessionId");
  if (!session) return fail(session.error());
  auto token = optional_field<std::string>(data, "access_token");
  if (!token) return fail(token.error());
  auto sync = optional_field<std::string>(data, "syncUrl");
  if (!sync) return fail(sync.error());
  // The pid must decode as an unsigned 32-bit value; a negative or larger number fails here.
  auto pid = optional_field<uint32_t>(data, "device_pid");
  if (!pid) return fail(pid.error());

  if (!*chat_id) return fail("missing field `chat_id`");
  if (!*url) return fail("missing field `url`");
  auto body = data.find("body");
  // Only presence of body is checked, so any JSON value, null included, is accepted and handled
  // later by compose_run_body.
  if (body == data.end()) return fail("missing field `body`");

  p.chat_id = std::move(**chat_id);
  p.run_id = std::move(*run_id);
  p.url = std::move(**url);
  p.body = *body;
  p.actual_session_id = std::move(*session);
  p.access_token = std::move(*token);
  p.sync_url = std::move(*sync);
  p.device_pid = *pid;
  return p;
}

// A body that is not an object is replaced by an empty one. For example, body "hi" becomes {} plus
// the added keys.
Json compose_run_body(const TzagentRunRequestPayload& payload, const CommandBusServerState* bus) {
  Json body = payload.body.is_object() ? payload.body : Json::object();
  // A key is added only when its value exists and the interface's body does not already carry it,
  // so keys the interface sent win.
  auto add_missing = [&body](const char* key, const std::optional<std::string>& value) {
    if (value && !body.contains(key)) body[key] = *value;
  };
  add_missing("chat_id", payload.chat_id);
  add_missing("tessaryn_token", payload.access_token);
  add_missing("tessaryn_base_url", payload.sync_url);
  add_missing("session_id", payload.actual_session_id);
  // With UI control on, the agent learns where the command bus listens; these keys always
  // describe this process, whatever the interface sent.
  if (bus != nullptr && bus->ui_control_enabled.load()) {
    body["ui_bridge_enabled"] = true;
    body["desktop_bridge_url"] = "http://127.0.0.1:" + std::to_string(bus->port.load());
    body["desktop_bridge_token"] = bus->token;
  }
  return body;
}

std::string events_address(std::string_view url, std::string_view run_id) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  while (url.ends_with("/runs")) url.remove_suffix(5);
  std::string address(url);
  address += "/runs/";
  address += run_id;
  address += "/events";
  return address;
}

// Known codes get their reason phrase and any other number a fixed placeholder. For example, 404
// gives "404 Not Found" and 299 gives "299 <unknown status code>".
std::string status_text(long code) {
  const char* reason = nullptr;
  switch (code) {
    // clang-format off
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 425: reason = "Too Early"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    // clang-format on
    default:
      break;
  }
  // The numeric code always leads, so callers get the number even when no reason is known.
  return std::to_string(code) + " " + (reason != nullptr ? reason : "<unknown status code>");
}

}  // namespace tessaryn
