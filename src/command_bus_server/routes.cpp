// The bus's routes: who may ask (the token, checked as soon as the head is read) and
// what each route answers.
#include <unistd.h>

#include <cstdio>
#include <limits>

#include "command_bus_server/connection.h"
#include "core/args.h"
#include "core/secret_compare.h"

namespace tessaryn::command_bus {
namespace {

// The wait for catalog and state requests, in milliseconds; it is both sent in the event and used
// as the bridge's own wait.
constexpr uint64_t kCatalogStateWaitMs = 5000;
// Used when the body gives no timeout_ms; the bridge then waits 12000 + 2000 = 14000 ms.
constexpr uint64_t kDefaultExecuteTimeoutMs = 12000;
constexpr uint64_t kExecuteExtraWaitMs = 2000;

// Every error answer has the shape {"ok": false, "error": text}.
Json error_body(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

bool is_health(const HttpRequest& req) {
  return req.method == "GET" && (req.path == "/v1/health" || req.path == "/health");
}

// The token comes from "Authorization: Bearer <token>", with the scheme spelled only "Bearer" or
// "bearer". When that header is absent or uses another scheme, x-tessaryn-control-token is used
// instead. The candidate is trimmed before same_secret compares it with the process token.
bool authorized(const HttpRequest& req, const std::string& token) {
  std::optional<std::string_view> candidate;
  if (const std::string* auth = req.header("authorization")) {
    const std::string_view v(*auth);
    if (v.starts_with("Bearer ") || v.starts_with("bearer ")) candidate = v.substr(7);
  }
  if (!candidate) {
    if (const std::string* alt = req.header("x-tessaryn-control-token")) candidate = *alt;
  }
  return candidate && same_secret(trim_whitespace(*candidate), token);
}

struct ExecuteHttpBody {
  std::string domain;
  std::string action;
  std::optional<Json> payload;
  std::optional<std::string> source;
  std::optional<uint64_t> timeout_ms;
};

// Decodes the execute route's body; the error is the decoder's description.
Result<ExecuteHttpBody> decode_execute_body(std::string_view body) {
  auto parsed = parse_json_described(body);
  if (!parsed) return fail(parsed.error());
  Json value = std::move(*parsed);
  if (!value.is_object())
    return fail("invalid type: expected an object with `domain` and `action`");
  // Decodes one field into out. A missing key and a JSON null are treated alike and are an error
  // only for a required field. A wrongly typed value gives the decoder's text plus " for field
  // `key`".
  auto field = [&]<class T>(std::string_view key, bool required,
                            std::optional<T>& out) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) {
      if (required) return "missing field `" + std::string(key) + "`";
      return std::nullopt;
    }
    auto decoded = decode_value<T>(*it);
    if (!decoded) return decoded.error() + " for field `" + std::string(key) + "`";
    out = std::move(*decoded);
    return std::nullopt;
  };
  std::optional<std::string> domain, action, source;
  std::optional<Json> payload;
  std::optional<uint64_t> timeout_ms;
  // Fields are checked in this order and only the first error is returned, so a body lacking both
  // domain and action reports only domain.
  if (auto e = field(std::string_view("domain"), true, domain)) return fail(*e);
  if (auto e = field(std::string_view("action"), true, action)) return fail(*e);
  if (auto e = field(std::string_view("payload"), false, payload)) return fail(*e);
  if (auto e = field(std::string_view("source"), false, source)) return fail(*e);
  if (auto e = field(std::string_view("timeout_ms"), false, timeout_ms)) return fail(*e);
  return ExecuteHttpBody{std::move(*domain), std::move(*action), std::move(payload),
                         std::move(source), timeout_ms};
}

}  // namespace

// Every route but health needs the token; a request without it is refused before any
// of its body is read.
bool Connection::admit_head(const HttpRequest& req) {
  // Health passes without a token. Otherwise the 401 is written here, and false tells the caller
  // that the request is already answered.
  if (is_health(req) || authorized(req, ctx_->state->token)) return true;
  respond(401, error_body("Unauthorized: missing or invalid Bearer token"));
  return false;
}

// The health answer, written directly: the same bytes as the serialised object
// {pid, port, status, ui_control_enabled}.
void Connection::respond_health() {
  const auto& state = *ctx_->state;
  char body[128];
  // ui_control_enabled is printed as a bare JSON true/false literal, not as a string.
  const int n = std::snprintf(
      body, sizeof body, R"({"pid":%lld,"port":%u,"status":"ok","ui_control_enabled":%s})",
      static_cast<long long>(ctx_->pid), static_cast<unsigned>(state.port.load()),
      state.ui_control_enabled.load() ? "true" : "false");
  respond_text(200, std::string_view(body, static_cast<size_t>(n)));
}

// Runs after admit_head() let the request through.
void Connection::route(HttpRequest req) {
  auto& state = *ctx_->state;
  if (is_health(req)) {
    respond_health();
    return;
  }
  if (req.method == "GET" && req.path == "/v1/commands") {
    bool include = false;
    // Only "true" or "1" turn it on. A bare "?include_unavailable" also counts, because
    // parse_query stores "true" for a key without '='.
    if (auto it = req.query.find("include_unavailable"); it != req.query.end()) {
      include = it->second == "true" || it->second == "1";
    }
    bridge(Json{{"kind", "catalog"},
                {"source", "http-bridge"},
                {"timeout_ms", kCatalogStateWaitMs},
                {"include_unavailable", include}},
           kCatalogStateWaitMs);
    return;
  }
  if (req.method == "GET" && req.path == "/v1/state") {
    bridge(Json{{"kind", "state"}, {"source", "http-bridge"}, {"timeout_ms", kCatalogStateWaitMs}},
           kCatalogStateWaitMs);
    return;
  }
  if (req.method == "POST" && req.path == "/v1/commands/execute") {
    // The switch is checked before the body is decoded, so a disabled bus answers 403 even to
    // malformed JSON.
    if (!state.ui_control_enabled.load()) {
      respond(403, error_body("UI control is disabled. Enable 'Allow UI Control' in Tessaryn "
                              "Desktop before executing commands."));
      return;
    }
    auto body = decode_execute_body(req.body);
    if (!body) {
      respond(400, error_body("Invalid JSON body: " + body.error()));
      return;
    }
    const uint64_t timeout = body->timeout_ms.value_or(kDefaultExecuteTimeoutMs);
    Json event{{"kind", "execute"},
               {"domain", std::move(body->domain)},
               {"action", std::move(body->action)},
               {"source", body->source.value_or("tzagent-http")},
               {"timeout_ms", timeout}};
    // payload is added only when present and not null; otherwise the event has no payload key.
    if (body->payload) event["payload"] = std::move(*body->payload);
    // Saturating: a huge timeout_ms must not wrap round to a short wait.
    const uint64_t wait = timeout > std::numeric_limits<uint64_t>::max() - kExecuteExtraWaitMs
                              ? std::numeric_limits<uint64_t>::max()
                              : timeout + kExecuteExtraWaitMs;
    bridge(std::move(event), wait);
    return;
  }
  // Any other method and path pair, such as POST /v1/state, ends here.
  respond(404, error_body("Route not found: " + req.method + " " + req.path));
}

}  // namespace tessaryn::command_bus
