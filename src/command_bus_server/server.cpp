// The command bus listener, its connections and the bridge to the interface. Everything
// runs on the shared io_context: each connection is a chain of handlers on its own
// strand, each socket read is guarded by a timer, and a bridge request waits on a timer
// too, so neither idle clients nor waiting bridge calls hold a worker thread.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "command_bus_server/command_bus_server.h"
#include "command_bus_server/http_request.h"
#include "command_bus_server/pending_reply.h"
#include "core/args.h"
#include "core/env.h"
#include "core/io_error.h"
#include "core/uuid.h"

namespace tessaryn {
namespace {

using asio::ip::tcp;
using command_bus::HttpRequest;
using command_bus::RequestReader;

constexpr const char* kBridgeEvent = "desktop-command-bus-request";
constexpr uint64_t kCatalogStateWaitMs = 5000;
constexpr uint64_t kDefaultExecuteTimeoutMs = 12000;
constexpr uint64_t kExecuteExtraWaitMs = 2000;
constexpr uint64_t kMinWaitMs = 500;
// After answering, unread client bytes are drained for at most this long before the
// socket is closed, so the kernel does not reset the connection (and discard the
// answer at the client) because of bytes we never read.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerMaxBytes = 1 << 20;

struct ServerContext {
  AppHandle& app;
  std::shared_ptr<CommandBusServerState> state;
  CommandBusServerOptions options;
  asio::io_context& io;
  tcp::acceptor acceptor;
  asio::steady_timer accept_pause;

  ServerContext(AppHandle& a, std::shared_ptr<CommandBusServerState> s, CommandBusServerOptions o,
                asio::io_context& i)
      : app(a), state(std::move(s)), options(std::move(o)), io(i), acceptor(i), accept_pause(i) {}
};

Json error_body(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

// Compares without an early exit, so the time taken says nothing about how much of the
// token a guess got right.
bool same_token(std::string_view candidate, std::string_view token) {
  unsigned char diff = candidate.size() == token.size() ? 0 : 1;
  const size_t n = token.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = i < candidate.size() ? static_cast<unsigned char>(candidate[i]) : 0;
    diff |= static_cast<unsigned char>(c ^ static_cast<unsigned char>(token[i]));
  }
  return diff == 0;
}

bool authorized(const HttpRequest& req, const std::string& token) {
  std::optional<std::string_view> candidate;
  if (const std::string* auth = req.header("authorization")) {
    const std::string_view v(*auth);
    if (v.starts_with("Bearer ") || v.starts_with("bearer ")) candidate = v.substr(7);
  }
  if (!candidate) {
    if (const std::string* alt = req.header("x-tessaryn-control-token")) candidate = *alt;
  }
  return candidate && same_token(command_bus::trim_whitespace(*candidate), token);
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
  Json value;
  try {
    value = Json::parse(body.begin(), body.end());
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    }
    return fail(what);
  }
  if (!value.is_object())
    return fail("invalid type: expected an object with `domain` and `action`");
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
  if (auto e = field(std::string_view("domain"), true, domain)) return fail(*e);
  if (auto e = field(std::string_view("action"), true, action)) return fail(*e);
  if (auto e = field(std::string_view("payload"), false, payload)) return fail(*e);
  if (auto e = field(std::string_view("source"), false, source)) return fail(*e);
  if (auto e = field(std::string_view("timeout_ms"), false, timeout_ms)) return fail(*e);
  return ExecuteHttpBody{std::move(*domain), std::move(*action), std::move(payload),
                         std::move(source), timeout_ms};
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<ServerContext> ctx)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), ctx_(std::move(ctx)) {}

  void start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->read_next(); });
  }

 private:
  void read_next() {
    const uint64_t gen = ++read_gen_;
    read_timed_out_ = false;
    timer_.expires_after(ctx_->options.read_timeout);
    timer_.async_wait([self = shared_from_this(), gen](const std::error_code& ec) {
      // A stale expiry (its read already completed) must not cancel the next read.
      if (ec || gen != self->read_gen_ || !self->read_pending_) return;
      self->read_timed_out_ = true;
      std::error_code ignored;
      self->socket_.cancel(ignored);
    });
    read_pending_ = true;
    socket_.async_read_some(
        asio::buffer(buf_.data(), reader_.next_read_size()),
        [self = shared_from_this()](const std::error_code& ec, size_t n) { self->on_read(ec, n); });
  }

  void on_read(const std::error_code& ec, size_t n) {
    read_pending_ = false;
    timer_.cancel();
    if (read_timed_out_) {
      reader_.timed_out();
    } else if (ec == asio::error::eof) {
      reader_.feed({});
    } else if (ec) {
      reader_.read_failed(os_error_text(ec));
    } else {
      reader_.feed(std::string_view(buf_.data(), n));
    }
    switch (reader_.phase()) {
      case RequestReader::Phase::Head:
      case RequestReader::Phase::Body:
        read_next();
        return;
      case RequestReader::Phase::Failed:
        respond(400, error_body(reader_.error()));
        return;
      case RequestReader::Phase::Done:
        route(reader_.take_request());
        return;
    }
  }

  void route(HttpRequest req) {
    auto& state = *ctx_->state;
    if (req.method == "GET" && (req.path == "/v1/health" || req.path == "/health")) {
      respond(200, Json{{"status", "ok"},
                        {"pid", static_cast<uint64_t>(::getpid())},
                        {"port", state.port.load()},
                        {"ui_control_enabled", state.ui_control_enabled.load()}});
      return;
    }
    if (!authorized(req, state.token)) {
      respond(401, error_body("Unauthorized: missing or invalid Bearer token"));
      return;
    }
    if (req.method == "GET" && req.path == "/v1/commands") {
      bool include = false;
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
      bridge(
          Json{{"kind", "state"}, {"source", "http-bridge"}, {"timeout_ms", kCatalogStateWaitMs}},
          kCatalogStateWaitMs);
      return;
    }
    if (req.method == "POST" && req.path == "/v1/commands/execute") {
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
      if (body->payload) event["payload"] = std::move(*body->payload);
      // Saturating: a huge timeout_ms must not wrap round to a short wait.
      const uint64_t wait = timeout > std::numeric_limits<uint64_t>::max() - kExecuteExtraWaitMs
                                ? std::numeric_limits<uint64_t>::max()
                                : timeout + kExecuteExtraWaitMs;
      bridge(std::move(event), wait);
      return;
    }
    respond(404, error_body("Route not found: " + req.method + " " + req.path));
  }

  // Sends the request to one window and waits for its reply on the timer.
  void bridge(Json event, uint64_t wait_ms) {
    auto& state = *ctx_->state;
    const std::string request_id = uuid_v4();
    event["request_id"] = request_id;

    std::weak_ptr<Connection> weak = shared_from_this();
    auto slot = std::make_shared<ReplySlot>([weak](BridgeOutcome outcome) {
      if (auto self = weak.lock()) {
        asio::post(self->socket_.get_executor(), [self, outcome = std::move(outcome)]() mutable {
          self->finish_bridge(std::move(outcome));
        });
      }
    });
    pending_ = std::make_shared<PendingReply>(slot);
    slot_ = slot;
    request_id_ = request_id;
    wait_ms_ = wait_ms;
    {
      std::shared_ptr<PendingReply> replaced;  // dropped after the lock is released
      std::lock_guard lock(state.pending_mutex);
      auto& entry = state.pending_replies[request_id];
      replaced = std::move(entry);
      entry = pending_;
    }

    auto label = choose_window();
    std::optional<std::string> failure;
    if (!label) {
      failure = "No active Tessaryn Desktop window is available";
    } else {
      window_label_ = *label;
      if (!ctx_->app.emit_to(*label, kBridgeEvent, std::move(event))) {
        failure = "Failed to emit Command Bus request to window '" + *label +
                  "': the window is no longer open";
      }
    }
    if (failure) {
      slot->abandon();
      remove_pending();
      respond(503, error_body(*failure));
      return;
    }

    const auto max_wait = static_cast<uint64_t>(ctx_->options.max_bridge_wait.count());
    const uint64_t clamped = std::min(std::max(kMinWaitMs, std::min(wait_ms, max_wait)), max_wait);
    timer_.expires_after(std::chrono::milliseconds(clamped));
    timer_.async_wait([self = shared_from_this(), slot](const std::error_code& ec) {
      if (!ec) slot->complete(BridgeOutcome{BridgeOutcome::Kind::TimedOut, {}});
    });
  }

  // The focused window, else "main", else the first the host lists.
  std::optional<std::string> choose_window() {
    auto labels = ctx_->app.window_labels();
    if (labels.empty()) return std::nullopt;
    for (const auto& l : labels) {
      if (ctx_->app.window_is_focused(l).value_or(false)) return l;
    }
    if (std::find(labels.begin(), labels.end(), "main") != labels.end()) return "main";
    return labels.front();
  }

  // Removes this request's registry entry (and only ours, should the id have been
  // reused).
  void remove_pending() {
    auto& state = *ctx_->state;
    std::shared_ptr<PendingReply> removed;  // dropped after the lock is released
    {
      std::lock_guard lock(state.pending_mutex);
      auto it = state.pending_replies.find(request_id_);
      if (it != state.pending_replies.end() && it->second == pending_) {
        removed = std::move(it->second);
        state.pending_replies.erase(it);
      }
    }
    pending_.reset();
  }

  void finish_bridge(BridgeOutcome outcome) {
    timer_.cancel();
    switch (outcome.kind) {
      case BridgeOutcome::Kind::TimedOut:
        remove_pending();
        respond(504, error_body("Timed out waiting for Tessaryn Desktop renderer after " +
                                std::to_string(wait_ms_) + "ms"));
        return;
      case BridgeOutcome::Kind::Closed:
        remove_pending();
        respond(500, error_body("Renderer bridge channel closed before replying"));
        return;
      case BridgeOutcome::Kind::Reply: {
        pending_.reset();
        const CommandBusReply& r = outcome.reply;
        unsigned status = r.status;
        if (status < 200) status = r.ok ? 200 : 500;
        Json body{{"ok", r.ok},
                  {"window_label", window_label_},
                  {"ui_control_enabled", ctx_->state->ui_control_enabled.load()}};
        if (r.data) body["data"] = *r.data;
        if (r.error) body["error"] = *r.error;
        respond(status, std::move(body));
        return;
      }
    }
  }

  void respond(unsigned status, const Json& body) {
    std::string text;
    try {
      text = dump_json(body);
    } catch (...) {
      text = "{}";
    }
    auto out = std::make_shared<std::string>(command_bus::format_response(status, text));
    asio::async_write(
        socket_, asio::buffer(*out),
        [self = shared_from_this(), out](const std::error_code&, size_t) { self->linger(); });
  }

  // Half-closes and reads what the client still sends until it closes too (or briefly),
  // then closes. Write failures end here as well.
  void linger() {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    ++read_gen_;
    timer_.expires_after(kLingerTime);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->close();
    });
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(buf_),
                            [self = shared_from_this()](const std::error_code& ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerMaxBytes) {
                                self->timer_.cancel();
                                self->close();
                                return;
                              }
                              self->drain();
                            });
  }

  void close() {
    std::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<ServerContext> ctx_;
  std::array<char, command_bus::kReadChunk> buf_{};
  RequestReader reader_;
  uint64_t read_gen_ = 0;
  bool read_pending_ = false;
  bool read_timed_out_ = false;
  size_t drained_ = 0;

  // The bridge request in flight.
  std::string request_id_;
  std::string window_label_;
  uint64_t wait_ms_ = 0;
  std::shared_ptr<PendingReply> pending_;
  std::shared_ptr<ReplySlot> slot_;
};

bool is_resource_exhaustion(const std::error_code& ec) {
  const int v = ec.value();
  return ec.category() == std::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

void accept_next(const std::shared_ptr<ServerContext>& ctx) {
  ctx->acceptor.async_accept(
      asio::make_strand(ctx->io), [ctx](const std::error_code& ec, tcp::socket socket) {
        if (!ec) {
          std::make_shared<Connection>(std::move(socket), ctx)->start();
          accept_next(ctx);
          return;
        }
        if (ec == asio::error::operation_aborted && !ctx->acceptor.is_open()) return;
        // Accept errors are not fatal, but running out of descriptors (or any repeated
        // failure) must not turn the loop into a busy spin: pause, then go on.
        ctx->accept_pause.expires_after(is_resource_exhaustion(ec) ? std::chrono::milliseconds(100)
                                                                   : std::chrono::milliseconds(5));
        ctx->accept_pause.async_wait([ctx](const std::error_code&) { accept_next(ctx); });
      });
}

bool try_bind(tcp::acceptor& acceptor, uint16_t port, std::error_code& ec) {
  std::error_code ignored;
  if (acceptor.is_open()) acceptor.close(ignored);
  acceptor.open(tcp::v4(), ec);
  if (ec) return false;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) acceptor.close(ignored);
  return !ec;
}

void run_server(const std::shared_ptr<ServerContext>& ctx, uint16_t preferred) {
  std::error_code ec;
  if (!try_bind(ctx->acceptor, preferred, ec) && !try_bind(ctx->acceptor, 0, ec)) {
    std::fprintf(stderr, "[CommandBusServer] Failed to bind loopback listener: %s\n",
                 os_error_text(ec).c_str());
    std::fflush(stderr);
    if (ctx->options.on_ready) ctx->options.on_ready(0);
    return;
  }
  std::error_code port_ec;
  const auto endpoint = ctx->acceptor.local_endpoint(port_ec);
  const uint16_t port = port_ec ? 0 : endpoint.port();
  ctx->state->port.store(port);
  write_control_file(*ctx->state);
  std::fprintf(stdout, "[CommandBusServer] Loopback bridge listening on http://127.0.0.1:%u\n",
               static_cast<unsigned>(port));
  std::fflush(stdout);
  if (ctx->options.on_ready) ctx->options.on_ready(port);
  accept_next(ctx);
}

}  // namespace

uint16_t command_bus_port_from_env() {
  auto value = env_text("TESSARYN_COMMAND_BUS_PORT");
  if (!value) return kDefaultCommandBusPort;
  return command_bus::parse_unsigned<uint16_t>(*value).value_or(kDefaultCommandBusPort);
}

void start_command_bus_server(AppHandle& app, std::shared_ptr<CommandBusServerState> state,
                              TaskRuntime& runtime, uint16_t port) {
  start_command_bus_server(app, std::move(state), runtime, port, CommandBusServerOptions{});
}

void start_command_bus_server(AppHandle& app, std::shared_ptr<CommandBusServerState> state,
                              TaskRuntime& runtime, uint16_t port,
                              CommandBusServerOptions options) {
  auto ctx =
      std::make_shared<ServerContext>(app, std::move(state), std::move(options), runtime.io());
  asio::post(runtime.io(), [ctx, port] { run_server(ctx, port); });
}

}  // namespace tessaryn
