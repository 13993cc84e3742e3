// The command bus over real loopback sockets, with FakeAppHandle playing the windows and
// answering bridge requests through the real `command_bus_reply` row from another
// thread, as the interface would from the main thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "command_bus_server/command_bus_server.h"
#include "core/env.h"
#include "core/fs_util.h"
#include "core/uuid.h"
#include "fake_app_handle.h"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using testing::FakeAppHandle;
using testing::RecordedEvent;
namespace fs = std::filesystem;

// Name of the event the server sends to a window for each bridge request; bridge_events and every
// on_event hook filter on it.
constexpr const char* kBridgeEvent = "desktop-command-bus-request";

// Owns one descriptor and closes it on destruction. The move constructor leaves -1 behind, so
// exactly one Fd closes each descriptor, and declaring it deletes copying, which still lets
// std::vector<Fd> hold open connections.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Fd connect_to(uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The failure is recorded but the Fd is still returned, so later sends and reads on it fail on
    // their own.
    ADD_FAILURE() << "connect failed";
  }
  return s;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, which
    // would end the whole test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may already have answered and closed
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until the server closes the connection (the response ends there).
std::string read_until_closed(int fd, std::chrono::milliseconds limit = 20s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  // The remaining time is recomputed on every pass, so limit bounds the whole read rather than
  // each poll.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "server did not close the connection; got: " << out;
      return out;
    }
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or is interrupted just goes round again to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // recv returns 0 on an orderly close, which ends the response; an error ends it too.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

struct Response {
  std::string raw;
  std::string status_line;
  int status = 0;
  Json body;
};

Response parse_response(std::string raw) {
  Response r;
  r.raw = std::move(raw);
  const size_t line_end = r.raw.find("\r\n");
  // Without any CRLF, find gives npos and the whole reply becomes the status line.
  r.status_line = r.raw.substr(0, line_end);
  // The code starts after the nine characters of "HTTP/1.1 ": for "HTTP/1.1 404 Not Found" atoi
  // reads 404 and stops at the space; a line shorter than 12 characters leaves status at 0.
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
  const size_t head_end = r.raw.find("\r\n\r\n");
  if (head_end != std::string::npos) {
    // Parsing runs with exceptions off, so a body that is not JSON yields a value the comparisons
    // fail on instead of a throw.
    r.body = Json::parse(r.raw.substr(head_end + 4), nullptr, false);
  }
  return r;
}

class CommandBusHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessaryn-bus-test-" + uuid_v4_simple());
    // The token is two uuid_v4_simple strings joined, and the control file goes under the
    // fixture's own temporary directory.
    state_ = std::make_shared<CommandBusServerState>(uuid_v4_simple() + uuid_v4_simple());
    state_->control_path = dir_ / ".tessaryn" / "desktop-control.json";
    // The command rows share state_ with the server started later, which is how command_bus_reply
    // reaches a waiting request.
    for (auto& row : command_bus_commands(state_, app_)) dispatcher_.add(std::move(row));
  }
  void TearDown() override {
    {
      // Responder threads are joined first; a std::thread still joinable when the vector is
      // destroyed would call std::terminate.
      std::lock_guard lock(responders_mutex_);
      for (auto& t : responders_) t.join();
      responders_.clear();
    }
    // The server is torn down before the directory holding its control file is removed.
    runtime_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  uint16_t start(uint16_t preferred = 0, std::chrono::milliseconds read_timeout = 2s,
                 std::chrono::milliseconds max_wait = 65000ms) {
    // Each start gets a fresh two-worker runtime; EmitFailureAnswers503 runs a second server on
    // it.
    runtime_ = std::make_unique<TaskRuntime>(2);
    std::promise<uint16_t> ready;
    CommandBusServerOptions options;
    options.read_timeout = read_timeout;
    options.max_bridge_wait = max_wait;
    // on_ready reports the port actually bound, which can differ from preferred; start blocks
    // until it fires.
    options.on_ready = [&ready](uint16_t port) { ready.set_value(port); };
    start_command_bus_server(app_, state_, *runtime_, preferred, options);
    port_ = ready.get_future().get();
    return port_;
  }

  Response request(std::string_view raw) {
    // The server answers one request per connection and then closes, so each request opens its own
    // socket.
    Fd s = connect_to(port_);
    send_all(s.fd, raw);
    return parse_response(read_until_closed(s.fd));
  }

  std::string auth() const { return "Authorization: Bearer " + state_->token + "\r\n"; }

  Response execute(const Json& body) {
    const std::string text = body.dump();
    return request("POST /v1/commands/execute HTTP/1.1\r\n" + auth() +
                   "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
  }

  // Answers every bridge request from another thread through command_bus_reply; `make`
  // builds the reply arguments (without requestId) from the event payload.
  void respond_with(std::function<Json(const Json& payload)> make) {
    // Each bridge event gets its reply on a thread of its own, joined in TearDown. The event
    // carries request_id while the reply command takes requestId, so the id is copied across;
    // replies_accepted_ counts replies the dispatcher answered with true.
    app_.on_event = [this, make](const RecordedEvent& ev) {
      if (ev.event != kBridgeEvent) return;
      Json args = make(ev.payload);
      args["requestId"] = ev.payload["request_id"];
      std::lock_guard lock(responders_mutex_);
      responders_.emplace_back([this, args] {
        auto r = dispatcher_.call("command_bus_reply", args);
        replies_accepted_ += (r && *r == Json(true)) ? 1 : 0;
      });
    };
  }

  std::vector<RecordedEvent> bridge_events() { return app_.events_named(kBridgeEvent); }

  size_t pending_count() {
    // Read under the state's own mutex, since server workers add and remove entries concurrently;
    // zero after a test means every waiter left the registry, answered or timed out.
    std::lock_guard lock(state_->pending_mutex);
    return state_->pending_replies.size();
  }

  fs::path dir_;
  FakeAppHandle app_;
  std::shared_ptr<CommandBusServerState> state_;
  std::unique_ptr<TaskRuntime> runtime_;
  // The reply commands run on a runtime separate from runtime_, which start replaces; declared
  // before dispatcher_, it is built first and destroyed last.
  TaskRuntime dispatch_runtime_{1};
  Dispatcher dispatcher_{dispatch_runtime_};
  uint16_t port_ = 0;
  std::mutex responders_mutex_;
  std::vector<std::thread> responders_;
  // Atomic because responder threads increment it.
  std::atomic<int> replies_accepted_{0};
};

TEST_F(CommandBusHttp, HealthResponseIsByteExactAndClosesTheConnection) {
  start();
  state_->ui_control_enabled = true;
  // Health keys come in alphabetical order, and no token is needed.
  const std::string body = "{\"pid\":" + std::to_string(::getpid()) +
                           ",\"port\":" + std::to_string(port_) +
                           ",\"status\":\"ok\",\"ui_control_enabled\":true}";
  // Exact bytes: header order, Content-Length, Cache-Control: no-store and Connection: close are
  // all checked.
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
      body;
  // Both paths serve health, and the query string is ignored.
  for (const char* target : {"/v1/health", "/health", "/health?verbose=1&x"}) {
    // read_until_closed fails the test unless the server closes after the body.
    EXPECT_EQ(request(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n").raw, expected)
        << target;
  }
  // One request per connection: a second request on the same socket is never answered.
  Fd s = connect_to(port_);
  // Two pipelined requests on one socket get exactly one response before the close.
  send_all(s.fd, "GET /health HTTP/1.1\r\n\r\nGET /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_until_closed(s.fd), expected);
}

TEST_F(CommandBusHttp, ReadingErrorsAnswer400WithTheirText) {
  // A 300 ms read time-out keeps the three timing cases short.
  start(0, 300ms);
  struct Case {
    std::string name;
    std::string sent;
    bool half_close;
    std::string error;
  };
  // Head too large sends 70000 bytes with no end of headers; body too large carries a valid token,
  // since the token is checked before the length; stalled body sends 3 of 10 announced bytes;
  // closed early half-closes inside the request line; the last two lack target or method.
  const Case cases[] = {
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'), false,
       "HTTP headers too large"},
      {"body too large",
       "POST /v1/commands/execute HTTP/1.1\r\n" + auth() + "Content-Length: 3000000\r\n\r\n", false,
       "HTTP body too large"},
      {"silent client", "", false, "Timed out reading HTTP headers"},
      {"partial head", "GET /v1/state HTTP/1.1\r\nHost:", false, "Timed out reading HTTP headers"},
      {"stalled body", "POST /x HTTP/1.1\r\n" + auth() + "Content-Length: 10\r\n\r\nabc", false,
       "Timed out reading HTTP body"},
      {"closed early", "GET /v1/hea", true, "Client closed connection"},
      {"no target", "GET\r\n\r\n", false, "Missing HTTP target"},
      {"no method", "\r\n\r\n", false, "Missing HTTP method"},
  };
  for (const auto& c : cases) {
    Fd s = connect_to(port_);
    send_all(s.fd, c.sent);
    // SHUT_WR sends EOF while leaving the socket readable, so the 400 can still arrive.
    if (c.half_close) ::shutdown(s.fd, SHUT_WR);
    auto r = parse_response(read_until_closed(s.fd));
    EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request") << c.name;
    EXPECT_EQ(r.body, (Json{{"ok", false}, {"error", c.error}})) << c.name;
  }
}

TEST_F(CommandBusHttp, TokenIsCheckedBeforeAnyBodyIsRead) {
  // A read time-out far beyond the 4 s the reply is waited for: an answer at all shows
  // the refusal waited neither for the announced body (it never comes) nor for the time-out.
  start(0, 60s);
  // 3000000 is over the body limit and with a token would get 400, so a 401 for it shows
  // authentication also precedes the length check. Each length is tried without the header and
  // with a wrong token.
  for (const char* length : {"10", "2000000", "3000000"}) {
    for (const std::string& headers :
         {std::string(), std::string("Authorization: Bearer nope\r\n")}) {
      Fd s = connect_to(port_);
      send_all(s.fd, "POST /v1/commands/execute HTTP/1.1\r\n" + headers +
                         "Content-Length: " + length + "\r\n\r\n{\"dom");
      // Only 4 s are allowed for the reply, far below the 60 s read time-out.
      auto r = parse_response(read_until_closed(s.fd, 4s));
      EXPECT_EQ(r.status, 401) << length << " / " << headers;
      EXPECT_EQ(r.body["error"], "Unauthorized: missing or invalid Bearer token");
    }
  }
  // With the token the body is read as before.
  state_->ui_control_enabled = true;
  // The body is now read in full and refused for its missing domain.
  EXPECT_EQ(execute(Json{{"action", "x"}}).status, 400);
}

TEST_F(CommandBusHttp, SlowClientIsNotCutOffWhileEachReadArrivesInTime) {
  start(0, 300ms);
  Fd s = connect_to(port_);
  const std::string req = "GET /health HTTP/1.1\r\nX: 1\r\n\r\n";
  // The request is 30 bytes sent in 8 pieces 150 ms apart: each gap stays under the 300 ms bound
  // while the whole takes about four times it, so the bound applies to each read, not to the
  // request.
  for (size_t i = 0; i < req.size(); i += 4) {  // about 1.3 s in all, 150 ms per read
    send_all(s.fd, std::string_view(req).substr(i, 4));
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(parse_response(read_until_closed(s.fd)).status, 200);
}

TEST_F(CommandBusHttp, AuthenticationAndRouting) {
  start();
  const std::string& t = state_->token;
  struct Case {
    std::string request_line;
    std::string headers;
    int status;
    std::string error;
  };
  const std::string unauthorized = "Unauthorized: missing or invalid Bearer token";
  // The cases set the rules: 401 comes before 404; the header name matches in any case, the scheme
  // as Bearer or bearer but not BEARER, and spaces around the token are dropped; the token must
  // match exactly, so 63 of its characters or one extra fail; an Authorization value without the
  // Bearer scheme leaves the x-tessaryn-control-token header to decide.
  const Case cases[] = {
      {"GET /v1/nope", "", 401, unauthorized},  // 401 before 404
      {"GET /v1/nope", "Authorization: Bearer " + t + "\r\n", 404, "Route not found: GET /v1/nope"},
      {"GET /v1/nope", "Authorization: Bearer    " + t + "   \r\n", 404,
       "Route not found: GET /v1/nope"},
      {"GET /v1/nope", "authorization: bearer " + t + "\r\n", 404, "Route not found: GET /v1/nope"},
      {"GET /v1/nope", "Authorization: BEARER " + t + "\r\n", 401, unauthorized},
      {"GET /v1/nope", "Authorization: BEARER x\r\nX-Tessaryn-Control-Token: " + t + "\r\n", 404,
       "Route not found: GET /v1/nope"},
      {"GET /v1/nope", "x-tessaryn-control-token:   " + t + "  \r\n", 404,
       "Route not found: GET /v1/nope"},
      // A Bearer value wins over the other header, even when it is wrong.
      {"GET /v1/nope", "Authorization: Bearer nope\r\nx-tessaryn-control-token: " + t + "\r\n", 401,
       unauthorized},
      {"GET /v1/nope", "Authorization: Bearer " + t.substr(0, 63) + "\r\n", 401, unauthorized},
      {"GET /v1/nope", "Authorization: Bearer " + t + "0\r\n", 401, unauthorized},
      {"GET /v1/nope", "Authorization: Bearer\r\n", 401, unauthorized},
      {"get /v1/nope?q=1", "Authorization: Bearer " + t + "\r\n", 404,
       "Route not found: GET /v1/nope"},
      {"POST /health", "", 401, unauthorized},
      {"POST /health", "Authorization: Bearer " + t + "\r\n", 404, "Route not found: POST /health"},
      {"GET /v1/health/", "", 401, unauthorized},
      {"DELETE /v1/commands", "Authorization: Bearer " + t + "\r\n", 404,
       "Route not found: DELETE /v1/commands"},
      {"POST /v1/commands/execute", "", 401, unauthorized},
  };
  for (const auto& c : cases) {
    // The 404 text shows the method upper-cased and the query removed; only GET /health and GET
    // /v1/health go without a token, so POST /health and /v1/health/ ask for one.
    auto r = request(c.request_line + " HTTP/1.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.request_line << " / " << c.headers;
    EXPECT_EQ(r.body, (Json{{"ok", false}, {"error", c.error}}))
        << c.request_line << " / " << c.headers;
  }
  // None of these requests reaches a window.
  EXPECT_TRUE(bridge_events().empty());
}

TEST_F(CommandBusHttp, ExecuteNeedsUiControlAndAValidBody) {
  start();
  state_->ui_control_enabled = false;
  // With UI control off, even a valid execute is refused with 403.
  auto off = execute(Json{{"domain", "records"}, {"action", "open"}});
  EXPECT_EQ(off.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(
      off.body["error"],
      "UI control is disabled. Enable 'Allow UI Control' in Tessaryn Desktop before executing "
      "commands.");

  state_->ui_control_enabled = true;
  struct Case {
    std::string body;
    std::string content_length;
    std::string error_contains;
  };
  // Every case must get 400 with the "Invalid JSON body: " prefix; an empty error_contains matches
  // anything, so those cases check only the prefix. Both deep cases are refused for depth, arrays
  // and objects alike.
  const Case cases[] = {
      {R"({"action":"open"})", "", "missing field `domain`"},
      {R"({"domain":"records"})", "", "missing field `action`"},
      {R"({"domain":7,"action":"open"})", "", "`domain`"},
      {R"({"domain":"r","action":"a","timeout_ms":-5})", "", "`timeout_ms`"},
      {R"([1,2])", "", "invalid type"},
      {"", "", ""},
      {"{nope", "", ""},
      {R"({"domain":"r","action":"a"})", "12abc", ""},  // unparsable length: empty body
      // Nested 100,000 deep (the writer would overflow the stack): refused at 256 levels.
      {R"({"domain":"r","action":"a","payload":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       "", "nested deeper than the limit of 256 levels"},
      {[] {
         std::string open;
         // 100000 repetitions of {"a": with nothing closing them; the expected error is the depth
         // limit, not the missing ends.
         for (int i = 0; i < 100000; ++i) open += R"({"a":)";
         return open;
       }(),
       "", "nested deeper than the limit of 256 levels"},
  };
  for (const auto& c : cases) {
    // The announced length is the real body size unless a case overrides it.
    const std::string length =
        c.content_length.empty() ? std::to_string(c.body.size()) : c.content_length;
    auto r = request("POST /v1/commands/execute HTTP/1.1\r\n" + auth() +
                     "Content-Length: " + length + "\r\n\r\n" + c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    const std::string error = r.body.value("error", "");
    EXPECT_TRUE(error.starts_with("Invalid JSON body: ")) << error;
    EXPECT_NE(error.find(c.error_contains), std::string::npos) << error;
  }
  EXPECT_TRUE(bridge_events().empty());
}

TEST_F(CommandBusHttp, BridgeRequestsCarryTheirFieldsAndRepliesTheirStatus) {
  start();
  state_->ui_control_enabled = true;
  // The reply echoes the event's kind, so each response shows which request it answered.
  respond_with([](const Json& p) {
    return Json{{"ok", true}, {"data", Json{{"kind", p["kind"]}}}};
  });

  // include_unavailable=1 gives true, while =yes, sent as events[2], gives false.
  auto catalog = request("GET /v1/commands?include_unavailable=1 HTTP/1.1\r\n" + auth() + "\r\n");
  EXPECT_EQ(catalog.status_line, "HTTP/1.1 200 OK");
  // The response wraps the window's data with ok, the label of the window asked and the current UI
  // control flag.
  EXPECT_EQ(catalog.body, (Json{{"ok", true},
                                {"window_label", "main"},
                                {"ui_control_enabled", true},
                                {"data", {{"kind", "catalog"}}}}));
  auto state = request("GET /v1/state HTTP/1.1\r\n" + auth() + "\r\n");
  EXPECT_EQ(state.body["data"]["kind"], "state");
  request("GET /v1/commands?include_unavailable=yes HTTP/1.1\r\n" + auth() + "\r\n");
  auto ex1 = execute(Json{{"domain", "records"}, {"action", "set_field"}, {"payload", {{"f", 1}}}});
  EXPECT_EQ(ex1.status, 200);
  auto ex2 = execute(Json{{"domain", "chat"},
                          {"action", "send"},
                          {"source", "cli"},
                          {"timeout_ms", 100},
                          {"payload", nullptr}});
  EXPECT_EQ(ex2.status, 200);

  auto events = bridge_events();
  ASSERT_EQ(events.size(), 5u);
  // Each request id is 36 characters; it is then removed so the rest of each payload can be
  // compared whole.
  for (auto& e : events) {
    EXPECT_EQ(e.target, "main");
    const std::string id = e.payload["request_id"];
    EXPECT_EQ(id.size(), 36u);
    e.payload.erase("request_id");
  }
  // Catalog and state default to source http-bridge and 5000 ms; execute defaults to tzagent-http
  // and 12000 ms, takes the caller's source and timeout_ms when given, and leaves out a null
  // payload.
  EXPECT_EQ(events[0].payload, (Json{{"kind", "catalog"},
                                     {"source", "http-bridge"},
                                     {"timeout_ms", 5000},
                                     {"include_unavailable", true}}));
  EXPECT_EQ(events[1].payload,
            (Json{{"kind", "state"}, {"source", "http-bridge"}, {"timeout_ms", 5000}}));
  EXPECT_EQ(events[2].payload["include_unavailable"], false);
  EXPECT_EQ(events[3].payload, (Json{{"kind", "execute"},
                                     {"domain", "records"},
                                     {"action", "set_field"},
                                     {"payload", {{"f", 1}}},
                                     {"source", "tzagent-http"},
                                     {"timeout_ms", 12000}}));
  EXPECT_EQ(events[4].payload, (Json{{"kind", "execute"},
                                     {"domain", "chat"},
                                     {"action", "send"},
                                     {"source", "cli"},
                                     {"timeout_ms", 100}}));
  // Every answered request has left the registry.
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(CommandBusHttp, ReplyStatusRules) {
  start();
  struct Case {
    Json reply;
    std::string status_line;
    Json body_extra;
  };
  // Without a usable statusCode, ok gives 200 and not ok 400; a null statusCode counts as absent;
  // 0 turns a failed reply into 500 but leaves a successful one at 200; 199 on a successful reply
  // still gives 200; 422 is used as sent, with reason text OK. The body keeps ok, error and data,
  // never statusCode.
  const Case cases[] = {
      {{{"ok", true}}, "HTTP/1.1 200 OK", Json::object()},
      {{{"ok", false}}, "HTTP/1.1 400 Bad Request", Json::object()},
      {{{"ok", false}, {"statusCode", nullptr}, {"error", "bad"}},
       "HTTP/1.1 400 Bad Request",
       {{"error", "bad"}}},
      {{{"ok", true}, {"statusCode", 0}}, "HTTP/1.1 200 OK", Json::object()},
      {{{"ok", false}, {"statusCode", 0}}, "HTTP/1.1 500 Internal Server Error", Json::object()},
      {{{"ok", true}, {"statusCode", 199}}, "HTTP/1.1 200 OK", Json::object()},
      {{{"ok", false}, {"statusCode", 422}, {"error", "nope"}, {"data", {1, 2}}},
       "HTTP/1.1 422 OK",
       {{"error", "nope"}, {"data", {1, 2}}}},
  };
  for (const auto& c : cases) {
    // The hook is replaced each pass; c is captured by reference, which holds since the request
    // finishes before the loop moves on.
    respond_with([&](const Json&) { return c.reply; });
    auto r = request("GET /v1/state HTTP/1.1\r\n" + auth() + "\r\n");
    EXPECT_EQ(r.status_line, c.status_line) << c.reply;
    // The response always carries the window label and the UI control flag, off in this test.
    Json expected{{"ok", c.reply["ok"]}, {"window_label", "main"}, {"ui_control_enabled", false}};
    expected.update(c.body_extra);
    EXPECT_EQ(r.body, expected) << c.reply;
  }
  // 204 means no content: the head ends the answer, without a body or a length.
  respond_with([&](const Json&) { return Json{{"ok", true}, {"statusCode", 204}, {"data", 1}}; });
  // The reply's data is dropped along with the body.
  EXPECT_EQ(request("GET /v1/state HTTP/1.1\r\n" + auth() + "\r\n").raw,
            "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(CommandBusHttp, TimeOutReportsTheRequestedWaitAndLateRepliesAreRefused) {
  start(0, 2s, 300ms);  // waits are capped at 300 ms here instead of 65 s
  state_->ui_control_enabled = true;
  // The reported wait is the requested 70000 ms plus 2000, i.e. 72000, though the real wait was
  // capped at 300 ms.
  auto r = execute(Json{{"domain", "d"}, {"action", "a"}, {"timeout_ms", 70000}});
  EXPECT_EQ(r.status_line, "HTTP/1.1 504 Gateway Timeout");
  EXPECT_EQ(r.body,
            (Json{{"ok", false},
                  {"error", "Timed out waiting for Tessaryn Desktop renderer after 72000ms"}}));
  auto catalog = request("GET /v1/commands HTTP/1.1\r\n" + auth() + "\r\n");
  // The catalog's 5000 ms default is reported without the 2000 added for execute.
  EXPECT_EQ(catalog.body["error"], "Timed out waiting for Tessaryn Desktop renderer after 5000ms");
  // A timeout_ms so large that adding the grace period would wrap round.
  auto huge = execute(Json{{"domain", "d"}, {"action", "a"}, {"timeout_ms", UINT64_MAX}});
  // The sum stops at UINT64_MAX rather than wrapping to a small number.
  EXPECT_EQ(huge.body["error"], "Timed out waiting for Tessaryn Desktop renderer after " +
                                    std::to_string(UINT64_MAX) + "ms");
  EXPECT_EQ(pending_count(), 0u);

  auto events = bridge_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload["timeout_ms"], 70000);
  // A reply for a request that already timed out answers false, as does one for an id never
  // issued.
  auto late = dispatcher_.call("command_bus_reply",
                               Json{{"requestId", events[0].payload["request_id"]}, {"ok", true}});
  EXPECT_EQ(late, Json(false));
  EXPECT_EQ(dispatcher_.call("command_bus_reply", Json{{"requestId", "unknown"}, {"ok", true}}),
            Json(false));
}

TEST_F(CommandBusHttp, ShortExecuteTimeoutStillWaitsHalfASecondAtLeast) {
  start();
  state_->ui_control_enabled = true;
  // The window answers after 300 ms: timeout_ms 100 (+2000) must not have given up.
  app_.on_event = [this](const RecordedEvent& ev) {
    if (ev.event != kBridgeEvent) return;
    const Json args{{"requestId", ev.payload["request_id"]}, {"ok", true}};
    std::lock_guard lock(responders_mutex_);
    responders_.emplace_back([this, args] {
      std::this_thread::sleep_for(300ms);
      dispatcher_.call("command_bus_reply", args);
    });
  };
  // The window replies after 300 ms, inside 100 + 2000 = 2100 ms, so the answer is 200 although
  // the requested 100 ms alone had expired.
  auto r = execute(Json{{"domain", "d"}, {"action", "a"}, {"timeout_ms", 100}});
  EXPECT_EQ(r.status, 200);
}

TEST_F(CommandBusHttp, WindowChoice) {
  start();
  respond_with([](const Json&) { return Json{{"ok", true}}; });
  struct Case {
    std::vector<std::pair<std::string, bool>> windows;  // label, focused
    std::string chosen;                                 // empty: any of them
  };
  // A focused window is chosen first, then main, then any; the last case names none, so only the
  // match between event target and window_label is checked.
  const Case cases[] = {
      {{{"main", false}, {"tessaryn-win-2-ab", true}}, "tessaryn-win-2-ab"},
      {{{"main", true}, {"tessaryn-win-2-ab", false}}, "main"},
      {{{"tessaryn-win-1-aa", false}, {"main", false}, {"zzz", false}}, "main"},
      {{{"tessaryn-win-1-aa", false}, {"tessaryn-win-2-bb", false}}, ""},
  };
  for (const auto& c : cases) {
    {
      // The window list is shared with server threads, so it is cleared under the app's mutex.
      std::lock_guard lock(app_.mutex());
      app_.windows.clear();
    }
    for (const auto& [label, focused] : c.windows) app_.add_window(label, focused);
    // Earlier events are cleared so exactly one bridge event belongs to this request.
    app_.clear_events();
    auto r = request("GET /v1/state HTTP/1.1\r\n" + auth() + "\r\n");
    auto events = bridge_events();
    ASSERT_EQ(events.size(), 1u);
    if (!c.chosen.empty()) {
      EXPECT_EQ(events[0].target, c.chosen);
    }
    EXPECT_EQ(r.body["window_label"], events[0].target);
  }

  {
    std::lock_guard lock(app_.mutex());
    app_.windows.clear();
  }
  auto none = request("GET /v1/commands HTTP/1.1\r\n" + auth() + "\r\n");
  // With no window at all the request fails with 503 and leaves nothing pending.
  EXPECT_EQ(none.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(none.body,
            (Json{{"ok", false}, {"error", "No active Tessaryn Desktop window is available"}}));
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(CommandBusHttp, EmitFailureAnswers503) {
  start();
  // The window disappears between being chosen and the event being sent.
  struct VanishingApp : FakeAppHandle {
    // A failing emit_to stands for a window that closed after being chosen; the message names
    // main, the window chosen.
    bool emit_to(const std::string&, const std::string&, Json) override { return false; }
  };
  VanishingApp app;
  // Reusing the fixture's token keeps auth() valid for this second server, which runs on runtime_
  // beside the first.
  auto state = std::make_shared<CommandBusServerState>(state_->token);
  std::promise<uint16_t> ready;
  CommandBusServerOptions options;
  options.on_ready = [&](uint16_t p) { ready.set_value(p); };
  start_command_bus_server(app, state, *runtime_, 0, options);
  port_ = ready.get_future().get();
  auto r = request("GET /v1/state HTTP/1.1\r\n" + auth() + "\r\n");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body["error"],
            "Failed to emit Command Bus request to window 'main': the window is no longer open");
  std::lock_guard lock(state->pending_mutex);
  // No waiter is left behind after the failed emit.
  EXPECT_TRUE(state->pending_replies.empty());
  runtime_.reset();  // before `app` goes away
}

TEST_F(CommandBusHttp, ConcurrentBridgeRequestsNeverCrossReplies) {
  start();
  state_->ui_control_enabled = true;
  // Replies come back in scrambled order, each echoing its own request's domain.
  app_.on_event = [this](const RecordedEvent& ev) {
    if (ev.event != kBridgeEvent) return;
    const Json args{
        {"requestId", ev.payload["request_id"]}, {"ok", true}, {"data", ev.payload["domain"]}};
    // Delays of 0 to 199 ms, derived from each domain, make replies come back out of order.
    const auto delay =
        std::chrono::milliseconds(std::hash<std::string>{}(ev.payload["domain"]) % 200);
    std::lock_guard lock(responders_mutex_);
    responders_.emplace_back([this, args, delay] {
      std::this_thread::sleep_for(delay);
      dispatcher_.call("command_bus_reply", args);
    });
  };
  constexpr int kClients = 24;
  std::vector<std::future<Response>> results;
  for (int i = 0; i < kClients; ++i) {
    // std::launch::async gives each client its own thread, so all 24 requests wait at once.
    results.push_back(std::async(std::launch::async, [this, i] {
      return execute(Json{{"domain", "d" + std::to_string(i)}, {"action", "a"}});
    }));
  }
  for (int i = 0; i < kClients; ++i) {
    auto r = results[i].get();
    EXPECT_EQ(r.status, 200);
    // Each client must get its own domain back, so replies are matched by request id, not by
    // arrival order.
    EXPECT_EQ(r.body["data"], "d" + std::to_string(i));
  }
  EXPECT_EQ(pending_count(), 0u);
}

TEST_F(CommandBusHttp, WaitingBridgeRequestsHoldNoWorker) {
  start(0, 2s, 5000ms);  // two workers
  constexpr int kWaiting = 8;
  std::vector<Fd> waiting;
  // Eight requests wait for replies that never come; the Fds keep their connections open until the
  // test ends.
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(connect_to(port_));
    send_all(waiting.back().fd, "GET /v1/state HTTP/1.1\r\n" + auth() + "\r\n");
  }
  // Waiting until all eight events are recorded ensures every request is registered before health
  // is tried.
  ASSERT_TRUE(app_.wait_for([](const auto& evs) { return evs.size() == kWaiting; }));
  // Were the waits blocking the two workers, health could only be served after they
  // timed out and left the registry.
  EXPECT_EQ(request("GET /health HTTP/1.1\r\n\r\n").status, 200);
  // All eight are still waiting when health is answered.
  EXPECT_EQ(pending_count(), static_cast<size_t>(kWaiting));
}

TEST_F(CommandBusHttp, DisablingWhileAnExecuteWaitsLetsItFinish) {
  start();
  state_->ui_control_enabled = true;
  std::promise<std::string> request_id;
  app_.on_event = [&](const RecordedEvent& ev) {
    if (ev.event == kBridgeEvent) request_id.set_value(ev.payload["request_id"]);
  };
  auto waiting = std::async(std::launch::async, [this] {
    return execute(Json{{"domain", "d"}, {"action", "a"}});
  });
  const std::string id = request_id.get_future().get();
  // UI control is turned off while the execute still waits.
  auto info = dispatcher_.call("command_bus_set_enabled", Json{{"enabled", false}});
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["ui_control_enabled"], false);
  EXPECT_EQ(
      dispatcher_.call("command_bus_reply", Json{{"requestId", id}, {"ok", true}, {"data", 5}}),
      Json(true));
  auto r = waiting.get();
  // The pending execute still completes, reporting the flag as it stands now, off.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      (Json{{"ok", true}, {"window_label", "main"}, {"ui_control_enabled", false}, {"data", 5}}));
  // Cleared because a second set_value on request_id would throw.
  app_.on_event = nullptr;
  // New executes are refused again.
  EXPECT_EQ(execute(Json{{"domain", "d"}, {"action", "a"}}).status, 403);
}

std::string expected_control_file(const CommandBusServerState& s, uint16_t port, bool enabled) {
  return "{\n  \"pid\": " + std::to_string(::getpid()) + ",\n  \"port\": " + std::to_string(port) +
         ",\n  \"token\": \"" + s.token +
         "\",\n  \"ui_control_enabled\": " + (enabled ? "true" : "false") +
         ",\n  \"url\": \"http://127.0.0.1:" + std::to_string(port) + "\"\n}";
}

TEST_F(CommandBusHttp, ControlFileBytesModeAndRewrite) {
  const mode_t old_umask = ::umask(0);  // even a permissive umask must not widen the file
  start();
  ::umask(old_umask);
  const fs::path path = *state_->control_path;
  EXPECT_EQ(read_file(path).value(), expected_control_file(*state_, port_, false));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Owner read and write only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto info = dispatcher_.call("command_bus_set_enabled", Json{{"enabled", true}});
  ASSERT_TRUE(info);
  // set_enabled returns the same fields it writes to the file, and get_info returns them
  // unchanged.
  EXPECT_EQ(*info, parse_json(expected_control_file(*state_, port_, true)).value());
  EXPECT_EQ(read_file(path).value(), expected_control_file(*state_, port_, true));
  EXPECT_EQ(dispatcher_.call("command_bus_get_info", Json::object()), *info);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // A string for enabled, a missing requestId and a statusCode of 70000 are each refused by the
  // dispatcher; rfind(prefix, 0) == 0 tests for a prefix.
  auto bad = dispatcher_.call("command_bus_set_enabled", Json{{"enabled", "yes"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("invalid args `enabled` for command `command_bus_set_enabled`", 0),
            0u);
  EXPECT_EQ(dispatcher_.call("command_bus_reply", Json{{"ok", true}}).error(),
            "command command_bus_reply missing required key requestId");
  EXPECT_EQ(
      dispatcher_
          .call("command_bus_reply", Json{{"requestId", "x"}, {"ok", true}, {"statusCode", 70000}})
          .error()
          .rfind("invalid args `statusCode` for command `command_bus_reply`", 0),
      0u);
}

TEST_F(CommandBusHttp, ControlFileRemovedAtExitOnlyWhenItNamesThisProcess) {
  const fs::path path = dir_ / ".tessaryn" / "desktop-control.json";
  fs::create_directories(path.parent_path());
  struct Case {
    std::string content;
    bool removed;
  };
  // Only a numeric pid equal to this process's removes the file; another or negative pid, a pid as
  // a string, no pid and non-JSON all leave it.
  const Case cases[] = {
      {"{\"pid\": " + std::to_string(::getpid()) + "}", true},
      {"{\"pid\": " + std::to_string(::getpid() + 1) + "}", false},
      {"{\"pid\": -1}", false},
      {"{\"pid\": \"" + std::to_string(::getpid()) + "\"}", false},
      {"{\"port\": 1}", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(path, c.content));
    remove_control_file_if_ours(*state_);
    EXPECT_EQ(!fs::exists(path), c.removed) << c.content;
  }
  // A state built from a token alone has no control path, so the call has nothing to remove.
  CommandBusServerState no_path("t");
  remove_control_file_if_ours(no_path);  // nothing to do, nothing thrown
}

TEST_F(CommandBusHttp, PreferredPortInUseFallsBackToAnEphemeralPort) {
  // Binding to port 0 lets the kernel choose a free loopback port, which listen then holds;
  // getsockname reads it back.
  Fd busy(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy.fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(busy.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t taken = ntohs(addr.sin_port);

  // The server must take another port and report it everywhere: the state, the control file,
  // get_info and health.
  const uint16_t port = start(taken);
  EXPECT_NE(port, taken);
  EXPECT_NE(port, 0);
  EXPECT_EQ(state_->port.load(), port);
  EXPECT_EQ(read_file(*state_->control_path).value(), expected_control_file(*state_, port, false));
  EXPECT_EQ((*dispatcher_.call("command_bus_get_info", Json::object()))["port"], port);
  EXPECT_EQ(request("GET /health HTTP/1.1\r\n\r\n").body["port"], port);
}

TEST(CommandBusEnv, PortAndControlPathFromEnvironment) {
  const auto saved_port = env_var("TESSARYN_COMMAND_BUS_PORT");
  // 43110 is what every unusable value gives: unset, empty, a space on either side, letters, above
  // 65535, or a byte outside ASCII.
  const std::pair<const char*, uint16_t> ports[] = {
      {nullptr, 43110}, {"8080", 8080},   {" 4000", 43110}, {"4000 ", 43110},
      {"abc", 43110},   {"70000", 43110}, {"", 43110},      {"\xff", 43110}};
  for (const auto& [value, expected] : ports) {
    if (value) {
      ::setenv("TESSARYN_COMMAND_BUS_PORT", value, 1);
    } else {
      ::unsetenv("TESSARYN_COMMAND_BUS_PORT");
    }
    EXPECT_EQ(command_bus_port_from_env(), expected) << (value ? value : "(unset)");
  }

  const auto home = env_var("HOME");
  const auto profile = env_var("USERPROFILE");
  // HOME wins over USERPROFILE; with neither set no control path is chosen.
  CommandBusServerState a("t");
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("USERPROFILE", "/elsewhere", 1);
  set_control_path_from_env(a);
  EXPECT_EQ(a.control_path, fs::path("/home/someone/.tessaryn/desktop-control.json"));
  CommandBusServerState b("t");
  ::unsetenv("HOME");
  set_control_path_from_env(b);
  EXPECT_EQ(b.control_path, fs::path("/elsewhere/.tessaryn/desktop-control.json"));
  CommandBusServerState c("t");
  ::unsetenv("USERPROFILE");
  set_control_path_from_env(c);
  EXPECT_EQ(c.control_path, std::nullopt);

  // Saved values are put back even after failed EXPECTs, which do not end the test.
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  restore("TESSARYN_COMMAND_BUS_PORT", saved_port);
  restore("HOME", home);
  restore("USERPROFILE", profile);
}

// A state built from a token alone has no control path, yet the server starts and serves health.
TEST(CommandBusEnv, NoControlPathStillServes) {
  FakeAppHandle app;
  auto state = std::make_shared<CommandBusServerState>("t");
  // runtime is declared after app, so it is destroyed first, the order EmitFailureAnswers503 sets
  // by hand.
  TaskRuntime runtime(2);
  std::promise<uint16_t> ready;
  CommandBusServerOptions options;
  options.on_ready = [&](uint16_t p) { ready.set_value(p); };
  start_command_bus_server(app, state, runtime, 0, options);
  const uint16_t port = ready.get_future().get();
  ASSERT_NE(port, 0);
  Fd s = connect_to(port);
  send_all(s.fd, "GET /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(parse_response(read_until_closed(s.fd)).status, 200);
}

}  // namespace
}  // namespace tessaryn
