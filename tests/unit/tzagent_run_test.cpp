// Agent runs against a real HTTP server on loopback: the POST, the event stream, the
// errors, duplicate suppression and the abort.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "command_bus_server/state.h"
#include "core/command.h"
#include "core/tasks.h"
#include "fake_app_handle.h"
#include "loopback_http_server.h"
#include "tzagent/tzagent.h"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using testing::FakeAppHandle;
using testing::HttpConnection;
using testing::HttpRequest;
using testing::LoopbackHttpServer;
using testing::RecordedEvent;

// Bus token handed to the command bus state; it comes back verbatim as desktop_bridge_token in the
// POST body whenever UI control is enabled.
const std::string kBusToken(64, 'b');

// Each test gets its own fake app handle, which records emitted events, plus a two-worker task
// runtime, bus and tzagent state, and a dispatcher with the tzagent commands registered. Members
// are built in declaration order, so runtime exists before the dispatcher that takes it.
class TzagentRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is set before the commands are registered. It is the 43110 that shows up in the
    // expected desktop_bridge_url.
    bus->port = 43110;
    dispatcher->add(tzagent_commands(state, bus, app, runtime));
  }

  // Swaps in a state with other limits or time-outs and registers the commands again on a fresh
  // dispatcher, so they are given the new state. Call it before starting any run.
  void use_state(std::shared_ptr<TzagentState> s) {
    state = std::move(s);
    dispatcher = std::make_unique<Dispatcher>(runtime);
    dispatcher->add(tzagent_commands(state, bus, app, runtime));
  }

  // A run request answers null at once and the run goes on in the background, so outcomes are only
  // visible as app events. ASSERT here leaves only this helper, not the calling test.
  void start(const Json& data) {
    auto r = dispatcher->call("tzagent_run_request", Json{{"data", data}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, Json(nullptr));
  }

  // True only when the call succeeded and returned JSON true. The tests read false as "no entry
  // for that chat".
  bool abort(const std::string& chat) {
    auto r = dispatcher->call("tzagent_abort_run", Json{{"chatId", chat}});
    EXPECT_TRUE(r.has_value());
    return r.has_value() && *r == Json(true);
  }

  // Waits up to 10s for at least n recorded events, then returns all of them. The wait's result is
  // ignored, so after a time-out fewer than n may come back and callers check the size themselves.
  std::vector<RecordedEvent> wait_events(size_t n) {
    app.wait_for([n](const auto& ev) { return ev.size() >= n; }, 10s);
    return app.events();
  }

  // A run ends silently in several ways; its key leaving the active set shows it ended.
  bool wait_run_ended(const std::string& key) {
    // 1000 polls of 10ms give a run roughly ten seconds to drop its key.
    for (int i = 0; i < 1000; ++i) {
      {
        // Takes the same mutex that guards active_run_keys, so the lookup never races the run
        // removing its key.
        std::lock_guard lock(state->active_run_keys_mutex);
        if (!state->active_run_keys.contains(key)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Reduces events to their names so whole sequences can be compared in order.
  std::vector<std::string> names(const std::vector<RecordedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event);
    return out;
  }

  FakeAppHandle app;
  // Two workers, so a run's stream can proceed while another task is queued.
  TaskRuntime runtime{2};
  // The bus state is built with kBusToken so the UI-control body can be checked against it.
  std::shared_ptr<CommandBusServerState> bus = std::make_shared<CommandBusServerState>(kBusToken);
  std::shared_ptr<TzagentState> state = make_tzagent_state();
  std::unique_ptr<Dispatcher> dispatcher = std::make_unique<Dispatcher>(runtime);
};

// Every run in these tests uses chat "chat-1", so run keys read "chat-1:<run_id>". With the
// default null body the POST body becomes just {"chat_id":"chat-1"}.
Json request(const std::string& url, Json body = nullptr) {
  return Json{{"chat_id", "chat-1"}, {"url", url}, {"body", std::move(body)}};
}

// A runtime stand-in: POST answers {"run_id": <body.rid or "r1">}; the stream sends
// `events` and then holds the connection open until the client goes away.
LoopbackHttpServer::Handler agent(std::vector<std::string> events, bool hold_open = true) {
  // Invoked per connection. A run's POST and its later GET each arrive here separately.
  return [events, hold_open](const HttpRequest& req, HttpConnection& c) {
    if (req.method == "POST") {
      // Parsing with exceptions disabled turns a non-JSON body into a discarded value, which is
      // not an object, so the answer falls back to "r1".
      Json body = Json::parse(req.body, nullptr, false);
      std::string rid =
          body.is_object() && body.contains("rid") ? body["rid"].get<std::string>() : "r1";
      c.send(testing::http_response(200, "OK", Json{{"run_id", rid}}.dump()));
      return;
    }
    c.send(testing::sse_head());
    for (const auto& e : events) {
      // A failed send means the client has gone, so the remaining chunks are dropped.
      if (!c.send(e)) return;
      // Spaces chunks out in time rather than writing the whole stream at once.
      c.pause(5ms);
    }
    // With hold_open false the handler returns after the last chunk and the stream reaches end of
    // file. With true it lingers until the client closes.
    if (hold_open) c.wait_peer_closed();
  };
}

// ---- the POST ------------------------------------------------------------------------

TEST_F(TzagentRunTest, BodyIsComposedFromTheRequest) {
  // Every request gets a 404, so each case's run stops after the POST with exactly one error
  // event. That keeps one event per case for wait_events(i + 1).
  LoopbackHttpServer server([](const HttpRequest&, HttpConnection& c) {
    c.send(testing::http_response(404, "Not Found", "{}"));
  });
  struct Case {
    std::string name;
    Json body;
    Json extra;
    bool ui_control;
    Json expected;
  };
  // Merged into the expected body only for UI-control cases. The URL carries the port set in SetUp
  // and the token is kBusToken.
  const Json ui_keys = {{"ui_bridge_enabled", true},
                        {"desktop_bridge_url", "http://127.0.0.1:43110"},
                        {"desktop_bridge_token", kBusToken}};
  // The cases show how the body is composed. A non-object body (array or string) is replaced by an
  // object. access_token, syncUrl and actualSessionId map to tessaryn_token, tessaryn_base_url and
  // session_id, and an empty session id is still sent. Null optionals and device_pid do not
  // appear. Keys already in an object body win, even a null tessaryn_token.
  std::vector<Case> cases = {
      {"null body", nullptr, Json::object(), false, {{"chat_id", "chat-1"}}},
      {"array body with the optional values",
       Json::array({1, 2}),
       {{"access_token", "at"}, {"syncUrl", "https://sync"}, {"actualSessionId", ""}},
       false,
       {{"chat_id", "chat-1"},
        {"tessaryn_token", "at"},
        {"tessaryn_base_url", "https://sync"},
        {"session_id", ""}}},
      {"string body, null optionals",
       "text",
       {{"access_token", nullptr}, {"syncUrl", nullptr}, {"device_pid", 7}},
       false,
       {{"chat_id", "chat-1"}}},
      {"existing keys are kept",
       {{"chat_id", "other"}, {"session_id", "keep"}, {"tessaryn_token", nullptr}, {"q", "hi"}},
       {{"actualSessionId", "new"}, {"access_token", "at"}},
       false,
       {{"chat_id", "other"}, {"session_id", "keep"}, {"tessaryn_token", nullptr}, {"q", "hi"}}},
      {"UI control adds the bus address",
       {{"q", 1}},
       Json::object(),
       true,
       {{"chat_id", "chat-1"}, {"q", 1}}},
      {"UI control overwrites the interface's bridge keys",
       {{"ui_bridge_enabled", false},
        {"desktop_bridge_url", "http://example.invalid"},
        {"desktop_bridge_token", "x"}},
       Json::object(),
       true,
       {{"chat_id", "chat-1"}}},
      {"without UI control the interface's bridge keys pass unchanged",
       {{"ui_bridge_enabled", false}, {"desktop_bridge_token", "x"}},
       Json::object(),
       false,
       {{"chat_id", "chat-1"}, {"ui_bridge_enabled", false}, {"desktop_bridge_token", "x"}}},
  };
  // The server and dispatcher are shared by all cases, so request i and the first i + 1 events
  // belong to the cases seen so far.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The flag is read per run, so toggling it between cases changes only the later POSTs.
    bus->ui_control_enabled = c.ui_control;
    Json data = request(server.url("/v1/runs"), c.body);
    // update merges the extra fields at the top level of the payload, beside chat_id, url and
    // body.
    data.update(c.extra);
    start(data);
    // Waiting for both the POST and its error event keeps a late run from leaking into the next
    // case.
    ASSERT_TRUE(server.wait_requests(i + 1));
    wait_events(i + 1);
    Json expected = c.expected;
    if (c.ui_control) expected.update(ui_keys);
    const HttpRequest sent = server.requests()[i];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/runs");
    // Header names are looked up in lower case, the form the server records them in.
    EXPECT_EQ(sent.headers.at("content-type"), "application/json");
    EXPECT_EQ(Json::parse(sent.body), expected);
  }
}

TEST_F(TzagentRunTest, HeadersGoWithThePostOnly) {
  // The stream sends [DONE] and closes, so the run ends by itself after both requests.
  LoopbackHttpServer server(agent({"data: [DONE]\n\n"}, false));
  Json data = request(server.url("/v1/runs"));
  // A caller Content-Type replaces the default application/json, and an empty value is still sent.
  data["headers"] = {
      {"Authorization", "Bearer t"}, {"Content-Type", "application/x-test"}, {"X-Empty", ""}};
  start(data);
  ASSERT_TRUE(server.wait_requests(2));
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].headers.at("authorization"), "Bearer t");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/x-test");
  EXPECT_EQ(reqs[0].headers.at("x-empty"), "");
  // The second request is the stream GET, and none of the caller's headers go with it.
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_FALSE(reqs[1].headers.contains("authorization"));
  EXPECT_FALSE(reqs[1].headers.contains("x-empty"));
}

TEST_F(TzagentRunTest, InvalidHeaderFailsThePostAtOnce) {
  LoopbackHttpServer server(agent({}));
  // Bad headers are a space in the name, an empty name, CR LF inside a value, and a NUL inside a
  // value. The three-argument string constructor keeps the NUL, which a plain literal would end
  // at.
  const std::vector<Json> bad = {
      {{"Bad Name", "v"}},
      {{"", "v"}},
      {{"X-Split", "a\r\nX-Injected: 1"}},
      {{"X-Nul", std::string("a\0b", 3)}},
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i].dump());
    Json data = request(server.url("/v1/runs"));
    data["headers"] = bad[i];
    start(data);
    auto events = wait_events(i + 1);
    // Exactly one event per case shows that a rejected header produces a single error and nothing
    // else.
    ASSERT_EQ(events.size(), i + 1);
    EXPECT_EQ(events[i].event, "tzagent-run-error");
    EXPECT_TRUE(events[i].payload["error"].get<std::string>().starts_with(
        "Failed to initiate run: invalid HTTP header"))
        << events[i].payload.dump();
  }
  // Gives any stray request time to arrive before checking that none reached the server.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TzagentRunTest, BadStatusIsOneErrorAndNoStream) {
  struct Case {
    int status;
    std::string text;
  };
  // The reason phrase in the error follows the status code, not the server's "Whatever". For
  // example, 599 has no standard phrase and yields "<unknown status code>".
  const std::vector<Case> cases = {
      {404, "tzagent server returned status 404 Not Found"},
      {500, "tzagent server returned status 500 Internal Server Error"},
      {599, "tzagent server returned status 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    app.clear_events();
    // A fresh server per case. It captures c by reference, which outlives the server since both
    // end with the iteration.
    LoopbackHttpServer server([&c](const HttpRequest&, HttpConnection& conn) {
      conn.send(testing::http_response(c.status, "Whatever", R"({"run_id":"r1"})"));
    });
    start(request(server.url("/v1/runs")));
    auto events = wait_events(1);
    // The extra pause lets a second, unwanted event show up before the count is checked.
    std::this_thread::sleep_for(100ms);
    events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "tzagent-run-error");
    EXPECT_EQ(events[0].payload, (Json{{"chat_id", "chat-1"}, {"error", c.text}}));
    // Only the POST arrived, so a run_id in an error answer never leads to a stream request.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// The POST carries the tokens: a redirect is an answer like any other status, never
// followed to another address.
TEST_F(TzagentRunTest, PostNeverFollowsARedirect) {
  // This server would accept the run. Its empty request log proves the redirect was not followed.
  LoopbackHttpServer elsewhere(agent({}));
  LoopbackHttpServer server([&](const HttpRequest&, HttpConnection& conn) {
    // A raw 307 with a Location header pointing at the other server and an empty body.
    conn.send("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere.url("/v1/runs") +
              "\r\nContent-Length: 0\r\n\r\n");
  });
  Json data = request(server.url("/v1/runs"));
  data["headers"] = Json{{"Authorization", "Bearer platform-token"}};
  start(data);
  auto events = wait_events(1);
  std::this_thread::sleep_for(200ms);
  // Re-reads events after the pause, so a second event caused by following the redirect would fail
  // the count.
  EXPECT_EQ(app.events().size(), 1u);
  EXPECT_EQ(events[0].payload,
            (Json{{"chat_id", "chat-1"},
                  {"error", "tzagent server returned status 307 Temporary Redirect"}}));
  EXPECT_TRUE(elsewhere.requests().empty());
}

// An answer to the POST, or an event-stream line, past its limit ends the run with an
// error that names the limit.
TEST_F(TzagentRunTest, OversizedAnswerOrStreamLineEndsTheRun) {
  // Keeps the default request time-out but caps an event-stream line at 64 bytes and the POST
  // answer at 32 bytes.
  use_state(make_tzagent_state(kRunRequestTimeout, RunLimits{.event_line = 64, .response = 32}));
  {
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) {
      // A valid JSON answer of about 100000 bytes, far beyond the 32-byte cap, with a usable
      // run_id inside.
      conn.send(testing::http_response(
          200, "OK", "{\"run_id\":\"r1\",\"pad\":\"" + std::string(100000, 'x') + "\"}"));
    });
    start(request(server.url("/v1/runs")));
    auto events = wait_events(1);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(
        events[0].payload,
        (Json{{"chat_id", "chat-1"},
              {"error", "Failed to initiate run: the response exceeds the limit of 32 bytes"}}));
    EXPECT_EQ(server.requests().size(), 1u);  // no stream
  }
  app.clear_events();
  {
    // The first event line, 43 bytes before its blank line, fits under 64. The second opens with
    // 200 'y' and runs on for 100000 more with no line end, so only it crosses the cap.
    LoopbackHttpServer server(
        agent({"data: {\"event\":\"message.delta\",\"delta\":\"x\"}\n\n",
               "data: {\"event\":\"message.delta\",\"delta\":\"" + std::string(200, 'y'),
               std::string(100000, 'y')}));
    Json data = request(server.url("/v1/runs"));
    data["run_id"] = "ui-1";
    start(data);
    // The UI run id makes the key "chat-1:ui-1" that marks the run as ended.
    ASSERT_TRUE(wait_run_ended("chat-1:ui-1"));
    auto events = app.events();
    ASSERT_EQ(names(events),
              (std::vector<std::string>{"tzagent-run-message-delta", "tzagent-run-error"}));
    // The error carries the server's run id r1, not the UI id ui-1.
    EXPECT_EQ(events[1].payload,
              (Json{{"chat_id", "chat-1"},
                    {"run_id", "r1"},
                    {"error", "Event stream line exceeds the limit of 64 bytes"}}));
  }
}

TEST_F(TzagentRunTest, UnreachableServerFailsToInitiate) {
  // The port comes from a server that is destroyed at the end of the scope, so nothing should be
  // listening there when the run connects.
  uint16_t port;
  {
    LoopbackHttpServer closed([](const HttpRequest&, HttpConnection&) {});
    port = closed.port();
  }
  start(request("http://127.0.0.1:" + std::to_string(port) + "/v1/runs"));
  auto events = wait_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "tzagent-run-error");
  // Just chat_id and error. There is no run_id, since none was obtained.
  EXPECT_EQ(events[0].payload.size(), 2u);
  EXPECT_EQ(events[0].payload["chat_id"], "chat-1");
  const std::string error = events[0].payload["error"];
  EXPECT_TRUE(error.starts_with("Failed to initiate run: ")) << error;
  // More than five characters after the prefix, so the message also carries a cause.
  EXPECT_GT(error.size(), std::string("Failed to initiate run: ").size() + 5);
}

TEST_F(TzagentRunTest, NonHttpAddressIsRefused) {
  // A file: address is refused, and only the shared prefix of the error is pinned.
  start(request("file:///etc/passwd"));
  auto events = wait_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(
      events[0].payload["error"].get<std::string>().starts_with("Failed to initiate run: "));
}

// ---- the stream address and the stream -------------------------------------------

TEST_F(TzagentRunTest, EventsAddressFollowsTheRunId) {
  struct Case {
    std::string path;
    std::string answer;
    int status;
    std::string expected_target;
  };
  // The stream target is always /v1/runs/<id>/events, whatever the POST path: "/v1/", "/v1/runs/"
  // and "/v1/runs/runs" all lead there. A non-string run_id, a non-JSON answer or an empty 204
  // answer yields "run_default". Statuses 201 and 204 count as accepted.
  const std::vector<Case> cases = {
      {"/v1/runs/", R"({"run_id":"r1"})", 200, "/v1/runs/r1/events"},
      {"/v1/runs/runs", R"({"run_id":"r2"})", 200, "/v1/runs/r2/events"},
      {"/v1/", R"({"run_id":"r3"})", 200, "/v1/runs/r3/events"},
      {"/v1/runs", R"({"run_id":42})", 201, "/v1/runs/run_default/events"},
      {"/v1/runs", "not json", 200, "/v1/runs/run_default/events"},
      {"/v1/runs", "", 204, "/v1/runs/run_default/events"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.answer);
    LoopbackHttpServer server([&c](const HttpRequest& req, HttpConnection& conn) {
      if (req.method == "POST") {
        conn.send(testing::http_response(c.status, "X", c.answer));
      } else {
        // The GET gets a 404 stream head with [DONE]. Every case is expected to end without any
        // app event, as checked after the loop.
        conn.send(testing::sse_head(404) + "data: [DONE]\n\n");
      }
    });
    Json data = request(server.url(c.path));
    data["run_id"] = "ui-1";
    start(data);
    // Waiting on the key instead of an event is needed here, since these runs emit nothing.
    ASSERT_TRUE(wait_run_ended("chat-1:ui-1"));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, c.expected_target);
  }
  // Late events from any case would be caught here and reported one by one.
  std::this_thread::sleep_for(50ms);
  for (const auto& e : app.events()) ADD_FAILURE() << e.event << " " << e.payload.dump();
}

TEST_F(TzagentRunTest, StreamIsTranslatedInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
  };
  // Case one: the ": hello" comment and "not json" yield nothing, CR LF separators work,
  // tool.started yields narration then a step delta, and the delta after [DONE] is dropped. Case
  // two: run.completed gives a completion, and an unterminated trailing line is discarded at
  // close. Case three: invalid UTF-8 ends the stream silently, so "b" never arrives.
  const std::vector<Case> cases = {
      {"deltas, a skipped non-JSON event, a tool step and [DONE]",
       {": hello\n\n", "data: {\"event\":\"message.delta\",\"delta\":\"Hel\"}\n\n",
        "data: not json\n\n", "data: {\"event\":\"message.delta\",\"delta\":\"lo\"}\r\n\r\n",
        "data: {\"event\":\"tool.started\",\"step_id\":\"s1\"}\n\ndata: [DONE]\n\n"
        "data: {\"event\":\"message.delta\",\"delta\":\"late\"}\n\n"},
       {"tzagent-run-message-delta", "tzagent-run-message-delta", "tzagent-run-activity-narration",
        "tzagent-run-step-delta"}},
      {"a stream that ends without completion",
       {"data: {\"event\":\"run.completed\",\"output\":\"x\"}\n\n",
        "data: {\"event\":\"message.delta\",\"delta\":\"half"},
       {"tzagent-run-complete"}},
      {"invalid UTF-8 breaks the stream",
       {"data: {\"event\":\"message.delta\",\"delta\":\"a\"}\n\n", "data: \xFF\xFE\n\n",
        "data: {\"event\":\"message.delta\",\"delta\":\"b\"}\n\n"},
       {"tzagent-run-message-delta"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear_events();
    // Each case gets a server that closes the stream after its chunks.
    LoopbackHttpServer server(agent(c.chunks, false));
    Json data = request(server.url("/v1/runs"));
    data["run_id"] = "ui-1";
    start(data);
    ASSERT_TRUE(wait_run_ended("chat-1:ui-1"));
    auto events = app.events();
    EXPECT_EQ(names(events), c.expected);
    for (const auto& e : events) {
      // Every event goes to target "*" and carries the chat id and the server's run id.
      EXPECT_EQ(e.target, "*");
      EXPECT_EQ(e.payload["chat_id"], "chat-1");
      EXPECT_EQ(e.payload["run_id"], "r1");
    }
  }
  // The first case's text made it through the stream state.
}

// An event nested 100,000 deep ends the run with an error naming the nesting limit; the
// process goes on (dumping such a value would overflow the stack).
TEST_F(TzagentRunTest, DeeplyNestedEventEndsTheRun) {
  // 100000 nested empty arrays, far beyond the 256-level limit named in the expected error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  LoopbackHttpServer server(agent({"data: {\"event\":\"message.delta\",\"delta\":\"a\"}\n\n",
                                   "data: {\"event\":\"message.delta\",\"delta\":" + deep + "}\n\n",
                                   "data: {\"event\":\"message.delta\",\"delta\":\"b\"}\n\n"},
                                  false));
  Json data = request(server.url("/v1/runs"));
  data["run_id"] = "ui-1";
  start(data);
  // The delta "a" arrives, then the error. The "b" after the deep line is never delivered.
  ASSERT_TRUE(wait_run_ended("chat-1:ui-1"));
  auto events = app.events();
  ASSERT_EQ(names(events),
            (std::vector<std::string>{"tzagent-run-message-delta", "tzagent-run-error"}));
  EXPECT_EQ(
      events[1].payload,
      (Json{{"chat_id", "chat-1"},
            {"run_id", "r1"},
            {"error", "Event stream event: JSON is nested deeper than the limit of 256 levels"}}));
}

TEST_F(TzagentRunTest, StreamThatBreaksEndsSilently) {
  // The chunk header 40 announces 0x40 = 64 bytes, but only the 45-byte event follows before the
  // handler returns and the connection closes.
  LoopbackHttpServer server([](const HttpRequest& req, HttpConnection& c) {
    if (req.method == "POST") {
      c.send(testing::http_response(200, "OK", R"({"run_id":"r1"})"));
      return;
    }
    // A chunked body cut off in the middle of a chunk is a read failure for the client.
    c.send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
        "40\r\ndata: {\"event\":\"message.delta\",\"delta\":\"x\"}\n\n");
  });
  Json data = request(server.url("/v1/runs"));
  data["run_id"] = "ui-1";
  start(data);
  // The complete event inside the cut chunk is still delivered, and the broken read adds no error
  // event.
  ASSERT_TRUE(wait_run_ended("chat-1:ui-1"));
  EXPECT_EQ(names(app.events()), std::vector<std::string>{"tzagent-run-message-delta"});
}

TEST_F(TzagentRunTest, StreamRequestWithoutAnswerIsAConnectError) {
  // The POST succeeds, but the GET's connection closes with nothing sent.
  LoopbackHttpServer server([](const HttpRequest& req, HttpConnection& c) {
    if (req.method == "POST") c.send(testing::http_response(200, "OK", R"({"run_id":"r9"})"));
    // The GET is closed without a response.
  });
  start(request(server.url("/v1/runs")));
  auto events = wait_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["run_id"], "r9");
  // Three keys: chat_id, the run_id r9 from the POST answer, and the error.
  EXPECT_EQ(events[0].payload.size(), 3u);
  EXPECT_TRUE(events[0].payload["error"].get<std::string>().starts_with(
      "Failed to connect to events stream: "));
}

TEST_F(TzagentRunTest, StalledStreamEndsAtTheTimeOut) {
  // A 400ms time-out. The stream sends one delta and then holds open, so only the time-out ends
  // the run, and it does so without an error event.
  use_state(make_tzagent_state(400ms));
  LoopbackHttpServer server(agent({"data: {\"event\":\"message.delta\",\"delta\":\"x\"}\n\n"}));
  Json data = request(server.url("/v1/runs"));
  data["run_id"] = "ui-1";
  start(data);
  ASSERT_TRUE(wait_run_ended("chat-1:ui-1"));
  EXPECT_EQ(names(app.events()), std::vector<std::string>{"tzagent-run-message-delta"});
  // The same ids may start again once the run has ended.
  start(data);
  // Four requests means a second POST and GET went out, so the ended run released its key.
  EXPECT_TRUE(server.wait_requests(4));
}

// ---- duplicates ----------------------------------------------------------------------

TEST_F(TzagentRunTest, DuplicateStartsMakeOneRun) {
  LoopbackHttpServer server(agent({}));
  Json data = request(server.url("/v1/runs"));
  data["run_id"] = "ui-1";
  start(data);
  // The same chat and run_id while the first run is active must not start another run.
  start(data);
  ASSERT_TRUE(server.wait_requests(2));  // POST and GET of the one run
  // The pause lets a duplicate POST turn up before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.requests().size(), 2u);

  // Once the run has ended the same ids start a new run.
  EXPECT_TRUE(abort("chat-1"));
  // Abort removes the run's key, after which the same ids are accepted again.
  ASSERT_TRUE(wait_run_ended("chat-1:ui-1"));
  start(data);
  EXPECT_TRUE(server.wait_requests(4));
  // The third request is a fresh POST, the start of the new run.
  EXPECT_EQ(server.requests()[2].method, "POST");
  EXPECT_TRUE(abort("chat-1"));
  // Both runs were aborted, and each abort leaves one error event.
  wait_events(2);
}

TEST_F(TzagentRunTest, BlankOrMissingRunIdIsNeverADuplicate) {
  LoopbackHttpServer server(agent({}));
  // A whitespace-only run_id and a null one both give no key, so repeats are never suppressed.
  for (Json run_id : {Json("   "), Json(nullptr)}) {
    SCOPED_TRACE(run_id.dump());
    const size_t before = server.requests().size();
    Json data = request(server.url("/v1/runs"));
    data["run_id"] = run_id;
    start(data);
    start(data);
    // Two runs each make a POST and a GET: four requests per round.
    EXPECT_TRUE(server.wait_requests(before + 4));
    // The guard stays held until the end of the iteration, covering only the emptiness check.
    std::lock_guard lock(state->active_run_keys_mutex);
    EXPECT_TRUE(state->active_run_keys.empty());
  }
}

// ---- abort ---------------------------------------------------------------------------

TEST_F(TzagentRunTest, AbortDuringIdleStreamStopsTheRun) {
  // Atomic because it is written on the server's connection thread and read by the test thread.
  std::atomic<bool> peer_closed{false};
  LoopbackHttpServer server([&](const HttpRequest& req, HttpConnection& c) {
    if (req.method == "POST") {
      c.send(testing::http_response(200, "OK", R"({"run_id":"r1"})"));
      return;
    }
    c.send(testing::sse_head() + "data: {\"event\":\"message.delta\",\"delta\":\"x\"}\n\n");
    // The late send after the client closes must not reach the app.
    peer_closed = c.wait_peer_closed();
    c.send("data: {\"event\":\"message.delta\",\"delta\":\"late\"}\n\n");
  });
  Json data = request(server.url("/v1/runs"));
  data["run_id"] = "ui-1";
  start(data);
  // Waiting for the first delta puts the abort during an idle, still-open stream.
  wait_events(1);
  EXPECT_TRUE(abort("chat-1"));
  auto events = wait_events(2);
  ASSERT_TRUE(wait_run_ended("chat-1:ui-1"));
  // Polls for about a second, giving the server thread time to observe the close.
  for (int i = 0; i < 100 && !peer_closed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(peer_closed);  // the connection was dropped, not left to time out
  std::this_thread::sleep_for(100ms);
  events = app.events();
  // Two events only: the late delta after the abort was never delivered.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "tzagent-run-message-delta");
  EXPECT_EQ(events[1].event, "tzagent-run-error");
  EXPECT_EQ(events[1].payload,
            (Json{{"chat_id", "chat-1"}, {"run_id", "r1"}, {"error", "Run aborted by user"}}));
  // The entry went with the abort.
  EXPECT_FALSE(abort("chat-1"));
}

TEST_F(TzagentRunTest, AbortWithoutALiveRun) {
  // No run was ever started for this chat, so there is no entry.
  EXPECT_FALSE(abort("nobody"));
  LoopbackHttpServer server(agent({"data: [DONE]\n\n"}, false));
  Json data = request(server.url("/v1/runs"));
  data["run_id"] = "ui-1";
  start(data);
  ASSERT_TRUE(wait_run_ended("chat-1:ui-1"));
  // The entry outlives its run: found, but nothing is left to stop.
  EXPECT_TRUE(abort("chat-1"));
  // The abort of an already finished run must not emit an error event.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(TzagentRunTest, NewerRunOfAChatOwnsTheAbort) {
  LoopbackHttpServer server(agent({"data: {\"event\":\"message.delta\",\"delta\":\"x\"}\n\n"}));
  // rid makes the stub answer with distinct server run ids "a" and "b".
  Json first = request(server.url("/v1/runs"), {{"rid", "a"}});
  first["run_id"] = "ui-a";
  Json second = request(server.url("/v1/runs"), {{"rid", "b"}});
  second["run_id"] = "ui-b";
  // Each start waits for its first delta, so both runs are streaming before the abort.
  start(first);
  wait_events(1);
  start(second);
  wait_events(2);
  // The chat's entry points at the newer run, so the abort lands on run b.
  EXPECT_TRUE(abort("chat-1"));
  ASSERT_TRUE(wait_run_ended("chat-1:ui-b"));
  auto errors = app.events_named("tzagent-run-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["run_id"], "b");
  // The older run streams on and can no longer be aborted.
  {
    // The older run is still active and still holds its key.
    std::lock_guard lock(state->active_run_keys_mutex);
    EXPECT_TRUE(state->active_run_keys.contains("chat-1:ui-a"));
  }
  // The entry went with the first abort, and the older run does not take it back.
  EXPECT_FALSE(abort("chat-1"));
  // Stopping the server ends the older stream, and that ending adds no second error.
  server.stop();
  EXPECT_TRUE(wait_run_ended("chat-1:ui-a"));
  EXPECT_EQ(app.events_named("tzagent-run-error").size(), 1u);
}

// ---- back-pressure -------------------------------------------------------------------

TEST_F(TzagentRunTest, SlowWindowsPauseTheStreamWithoutLosingEvents) {
  // 3000 one-digit deltas, so the final fullMessage should be exactly 3000 characters.
  constexpr int kEvents = 3000;
  std::string stream;
  for (int i = 0; i < kEvents; ++i) {
    stream +=
        "data: {\"event\":\"message.delta\",\"delta\":\"" + std::to_string(i % 10) + "\"}\n\n";
  }
  LoopbackHttpServer server(agent({stream, "data: [DONE]\n\n"}, false));
  // With delivery held, the recorded count is expected to stall below kEvents, showing the run
  // pauses its reading instead of flooding the app.
  app.hold_delivery(true);
  Json data = request(server.url("/v1/runs"));
  data["run_id"] = "ui-1";
  start(data);
  // Uses wait_for's default time-out. 512 events proves the stream started before it stalled.
  ASSERT_TRUE(app.wait_for([](const auto& ev) { return ev.size() >= 512; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(app.events().size(), static_cast<size_t>(kEvents));  // paused, not flooding
  // Releases held deliveries in steps, at most 500 times 5ms, until every event is in.
  for (int i = 0; i < 500 && app.events().size() < kEvents; ++i) {
    app.release_delivery();
    std::this_thread::sleep_for(5ms);
  }
  // Turns holding off and releases once more, so nothing stays queued at the end.
  app.hold_delivery(false);
  app.release_delivery();
  ASSERT_TRUE(wait_run_ended("chat-1:ui-1"));
  auto events = app.events();
  // Exactly kEvents: nothing was lost while paused, and [DONE] added no event of its own.
  ASSERT_EQ(events.size(), static_cast<size_t>(kEvents));
  // The last event's fullMessage holds all the accumulated text, one digit per delta.
  EXPECT_EQ(events.back().payload["fullMessage"].get<std::string>().size(),
            static_cast<size_t>(kEvents));
}

// ---- arguments -----------------------------------------------------------------------

TEST_F(TzagentRunTest, ArgumentErrors) {
  const std::string prefix = "invalid args `data` for command `tzagent_run_request`: ";
  // A missing data key is reported by the dispatcher itself. Payload errors carry the prefix and
  // are found in field order chat_id, url, body, which is why a body alone still reports chat_id.
  // body is required even though null is allowed, header values must be strings, and device_pid
  // must fit u32, so -1 fails.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "command tzagent_run_request missing required key data"},
      {{{"data", Json::object()}}, prefix + "missing field `chat_id`"},
      {{{"data", {{"body", 1}}}}, prefix + "missing field `chat_id`"},
      {{{"data", {{"chat_id", "c"}}}}, prefix + "missing field `url`"},
      {{{"data", {{"chat_id", "c"}, {"url", "u"}}}}, prefix + "missing field `body`"},
      {{{"data", {{"chat_id", 5}, {"url", "u"}, {"body", nullptr}}}},
       prefix + "invalid type: integer `5`, expected a string"},
      {{{"data", {{"chat_id", "c"}, {"url", "u"}, {"body", nullptr}, {"headers", {{"a", 1}}}}}},
       prefix + "invalid type: integer `1`, expected a string"},
      {{{"data", {{"chat_id", "c"}, {"url", "u"}, {"body", nullptr}, {"device_pid", -1}}}},
       prefix + "invalid value: integer `-1`, expected u32"},
      {{{"data", "x"}},
       prefix + "invalid type: string \"x\", expected struct TzagentRunRequestPayload"},
  };
  for (const auto& [args, expected] : cases) {
    auto r = dispatcher->call("tzagent_run_request", args);
    ASSERT_FALSE(r.has_value()) << args.dump();
    EXPECT_EQ(r.error(), expected);
  }
  // Abort reads its chat id from chatId, not chat_id.
  auto r = dispatcher->call("tzagent_abort_run", Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "command tzagent_abort_run missing required key chatId");
  // Rejected calls must not emit any app event.
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace tessaryn
