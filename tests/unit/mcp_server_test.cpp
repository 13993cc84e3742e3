// The --mcp protocol server against a real command bus on a loopback port, found through
// the control file the bus writes. FakeAppHandle plays the window: it answers each bridge
// request through the real `command_bus_reply` row, from a small catalog, a state and an
// execute handler of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "command_bus_server/command_bus_server.h"
#include "core/fs_util.h"
#include "core/uuid.h"
#include "fake_app_handle.h"
#include "mcp/mcp.h"

namespace tessaryn::mcp {
namespace {

using namespace std::chrono_literals;
using tessaryn::testing::FakeAppHandle;
using tessaryn::testing::RecordedEvent;
namespace fs = std::filesystem;

// Every bridge request the bus sends to the window arrives as an event under this name. The
// fixture's event hook ignores all other events.
constexpr const char* kBridgeEvent = "desktop-command-bus-request";

// What the interface's catalog would list: a domain with an underscore in it (its tool
// name splits ambiguously), a command without a payload plan and a restricted one.
Json fixture_catalog() {
  // Each of the four commands covers a separate schema case. form:open_new has an object plan with
  // a required enum field. desktop:query_state has no plan and tier 0. view_panel:toggle is
  // unavailable. data:mutate_record carries a string where a plan would be. ListsTheCatalogAsTools
  // checks the inputSchema and description that each one becomes.
  return Json::array({
      Json{{"id", "form:open_new"},
           {"domain", "form"},
           {"action", "open_new"},
           {"description", "Opens a new record form"},
           {"tier", 1},
           {"available", true},
           {"payloadSchema",
            Json{{"type", "object"},
                 {"properties", Json{{"entity", Json{{"enum", {"contacts", "deals"}}}}}},
                 {"required", {"entity"}}}}},
      Json{{"id", "desktop:query_state"},
           {"domain", "desktop"},
           {"action", "query_state"},
           {"description", "Reads the interface state"},
           {"tier", 0},
           {"available", true}},
      Json{{"id", "view_panel:toggle"},
           {"domain", "view_panel"},
           {"action", "toggle"},
           {"description", "Toggles a panel"},
           {"tier", 1},
           {"available", false},
           {"payloadSchema", Json{{"type", "object"}, {"properties", Json::object()}}}},
      Json{{"id", "data:mutate_record"},
           {"domain", "data"},
           {"action", "mutate_record"},
           {"description", "Changes a record"},
           {"tier", 3},
           {"available", true},
           {"payloadSchema", "not a plan"}},
  });
}

// Wires a real bus state and its dispatcher rows to a fake window. The window's event hook answers
// each bridge request on its own thread through command_bus_reply. TearDown joins those threads.
class McpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A uuid-named directory per test keeps the control files of separate runs apart. TearDown
    // removes it with everything inside.
    dir_ = fs::temp_directory_path() / ("tessaryn-mcp-test-" + uuid_v4_simple());
    control_ = dir_ / ".tessaryn" / "desktop-control.json";
    // The state is built from two concatenated uuids, so each fixture instance gets a distinct
    // value.
    bus_ = std::make_shared<CommandBusServerState>(uuid_v4_simple() + uuid_v4_simple());
    bus_->control_path = control_;
    // Left on so execute requests go through. CallsGoThroughTheBusAndFailuresAreToolErrors turns
    // it off later to see the 403 refusal text.
    bus_->ui_control_enabled = true;
    // These rows include command_bus_reply, which every responder thread below calls.
    for (auto& row : command_bus_commands(bus_, app_)) dispatcher_.add(std::move(row));
    // The hook only records a reply to send. The reply itself goes out from a new thread, so the
    // hook returns before the bus receives the answer.
    app_.on_event = [this](const RecordedEvent& ev) {
      if (ev.event != kBridgeEvent) return;
      Json args = answer(ev.payload);
      // The request's request_id comes back as requestId, alongside the ok/statusCode/data or
      // error fields that answer() builds.
      args["requestId"] = ev.payload["request_id"];
      std::lock_guard lock(responders_mutex_);
      // args is captured by value because the local dies when the hook returns. The reply call's
      // result is discarded; the test checks what the MCP server sees instead.
      responders_.emplace_back([this, args] { (void)dispatcher_.call("command_bus_reply", args); });
    };
  }
  void TearDown() override {
    {
      // Every responder thread uses dispatcher_ through this. All of them must finish before the
      // fixture's members are destroyed.
      std::lock_guard lock(responders_mutex_);
      for (auto& t : responders_) t.join();
    }
    // Resetting the runtime happens only after the responders are joined, and it stops the bus.
    runtime_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(dir_, ec);
  }

  // The window's side: catalog, state, and execute (which echoes what it was asked, or
  // fails for form:open_new without an entity as the interface would).
  Json answer(const Json& request) {
    // A missing kind defaults to "", so such a request falls through to the execute branch.
    const std::string kind = request.value("kind", "");
    if (kind == "catalog") {
      return Json{
          {"ok", true}, {"statusCode", 200}, {"data", Json{{"commands", fixture_catalog()}}}};
    }
    if (kind == "state") {
      return Json{
          {"ok", true}, {"statusCode", 200}, {"data", Json{{"route", "/records/contacts"}}}};
    }
    // This is the only failing execute. form:open_new whose payload lacks entity answers 400. The
    // call test then expects exactly "HTTP 400: " followed by this error text.
    if (request.value("action", "") == "open_new" && !request["payload"].contains("entity")) {
      return Json{{"ok", false},
                  {"statusCode", 400},
                  {"error", "Invalid payload for 'form:open_new': field 'entity' is required"}};
    }
    // The request's domain, action and payload are echoed back, so a test can parse the tool text
    // and see which command actually ran.
    return Json{{"ok", true},
                {"statusCode", 200},
                {"data", Json{{"domain", request["domain"]},
                              {"action", request["action"]},
                              {"payload", request["payload"]}}}};
  }

  void start_bus() {
    // Gives the bus a two-thread runtime. Destroying this runtime is what stops the bus.
    runtime_ = std::make_unique<TaskRuntime>(2);
    std::promise<uint16_t> ready;
    CommandBusServerOptions options;
    // ready is captured by reference. get() below blocks until on_ready reports the bound port, so
    // start_bus returns only once the bus is listening.
    options.on_ready = [&ready](uint16_t port) { ready.set_value(port); };
    start_command_bus_server(app_, bus_, *runtime_, 0, options);
    // An ASSERT inside a void helper returns from start_bus only. The calling test carries on
    // unless it checks for the failure itself.
    ASSERT_NE(ready.get_future().get(), 0);
  }

  BusLocator locator() const {
    // The path is captured by value, and the control file is read again on every call of the
    // locator.
    return [file = control_] { return read_control_file(file); };
  }

  // Sends one message and answers the parsed reply (null when there was none).
  Json send(Server& server, const Json& message) {
    // handle_line gives no line for notifications and stray responses. Those come back here as a
    // JSON null.
    auto line = server.handle_line(dump_json(message));
    return line ? Json::parse(*line) : Json(nullptr);
  }
  // Builds a JSON-RPC 2.0 request. params defaults to an empty object.
  static Json req(int id, std::string method, Json params = Json::object()) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", std::move(method)},
                {"params", std::move(params)}};
  }
  static std::string text_of(const Json& tool_result) {
    // Takes the text of the first content entry. It throws if the result has no such entry.
    return tool_result["content"][0]["text"].get<std::string>();
  }

  fs::path dir_, control_;
  FakeAppHandle app_;
  std::shared_ptr<CommandBusServerState> bus_;
  std::unique_ptr<TaskRuntime> runtime_;
  // Declared before dispatcher_ because members are initialised in declaration order, and
  // dispatcher_ is built from this runtime.
  TaskRuntime dispatch_runtime_{1};
  Dispatcher dispatcher_{dispatch_runtime_};
  std::mutex responders_mutex_;
  std::vector<std::thread> responders_;
};

TEST_F(McpServer, InitializeNegotiatesTheProtocolVersion) {
  // Initialisation needs no instance: no bus is started here.
  struct Case {
    // A null value leaves protocolVersion out of the params entirely. Any other value is sent as
    // it stands, including the non-string 42.
    Json asked;
    std::string answered;
  } cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"2026-07-28", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
      {nullptr, "2025-11-25"},      {42, "2025-11-25"},
  };
  // Supported versions are echoed back. Unknown, missing or non-string versions all get
  // 2025-11-25.
  for (const auto& c : cases) {
    Server server(locator());
    Json params = Json{{"capabilities", Json::object()},
                       {"clientInfo", Json{{"name", "t"}, {"version", "1"}}}};
    // This is how the nullptr case tests a request with no version at all.
    if (!c.asked.is_null()) params["protocolVersion"] = c.asked;
    const Json r = send(server, req(1, "initialize", params));
    EXPECT_EQ(r["result"]["protocolVersion"], c.answered) << c.asked;
    EXPECT_TRUE(r["result"]["capabilities"].contains("tools"));
    EXPECT_TRUE(r["result"]["capabilities"].contains("resources"));
    EXPECT_EQ(r["result"]["serverInfo"]["name"], "tessaryn-desktop");
  }
}

TEST_F(McpServer, JsonRpcEnvelopeErrorsAndNotifications) {
  Server server(locator());
  struct Case {
    std::string line;
    // The values 0 and 1 are sentinels. Any other value is the expected JSON-RPC error code.
    int code;  // 0: a result; 1: no reply at all
    Json id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 0, 7},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", 0, "a"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 1, nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})", 1,
       nullptr},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", 1, nullptr},  // a response to no request
      {"   ", 1, nullptr},
      {R"({"jsonrpc":"2.0","id":8,"method":"prompts/list"})", kMethodNotFound, 8},
      {R"({"jsonrpc":"2.0","id":9,"method":)", kParseError, nullptr},
      {std::string(300, '[') + std::string(300, ']'), kParseError, nullptr},
      {R"({"id":10,"method":"ping"})", kInvalidRequest, 10},
      {R"({"jsonrpc":"2.0","id":11,"method":5})", kInvalidRequest, 11},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", kInvalidRequest, nullptr},
      {R"("ping")", kInvalidRequest, nullptr},
      {R"([])", kInvalidRequest, nullptr},
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":[1]})", kInvalidParams, 12},
      {R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{}})", kInvalidParams, 13},
  };
  for (const auto& c : cases) {
    auto line = server.handle_line(c.line);
    if (c.code == 1) {
      EXPECT_FALSE(line) << c.line << " -> " << line.value_or("");
      continue;
    }
    ASSERT_TRUE(line) << c.line;
    // Each reply must fit on a single line, since replies are written one per line.
    EXPECT_EQ(line->find('\n'), std::string::npos);
    const Json r = Json::parse(*line);
    EXPECT_EQ(r["jsonrpc"], "2.0");
    // The id is echoed when it is usable. For parse errors and ids that are objects, the reply's
    // id is null.
    EXPECT_EQ(r["id"], c.id) << c.line;
    if (c.code == 0) {
      EXPECT_EQ(r["result"], Json::object()) << c.line;
    } else {
      EXPECT_EQ(r["error"]["code"], c.code) << c.line << " -> " << *line;
    }
  }
  // The nesting limit is named, not just "invalid".
  auto deep = server.handle_line(std::string(300, '[') + std::string(300, ']'));
  // deep is dereferenced unchecked. The 300-level case above already showed that this input gets a
  // reply.
  EXPECT_NE(deep->find(std::string(kJsonTooDeep)), std::string::npos) << *deep;
  // A batch answers its requests, in order, and leaves out its notifications.
  auto batch = server.handle_line(
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":2,"method":"nope"}])");
  // Three messages go in and two replies come out: the notification gets none, and "nope" gets a
  // method-not-found error in second place.
  const Json b = Json::parse(*batch);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0]["id"], 1);
  EXPECT_EQ(b[1]["error"]["code"], kMethodNotFound);
}

TEST_F(McpServer, ListsTheCatalogAsTools) {
  start_bus();
  Server server(locator());
  const Json r = send(server, req(1, "tools/list"));
  ASSERT_TRUE(r.contains("result")) << r;
  std::map<std::string, Json> tools;
  // Tool names join domain and action with an underscore, e.g. form:open_new becomes
  // form_open_new.
  for (const auto& t : r["result"]["tools"]) tools[t["name"]] = t;
  // All four commands are listed, including the unavailable view_panel:toggle.
  ASSERT_EQ(tools.size(), 4u) << r;
  EXPECT_EQ(tools["form_open_new"]["inputSchema"], fixture_catalog()[0]["payloadSchema"]);
  // No plan, or something that is not an object plan: any object.
  EXPECT_EQ(tools["desktop_query_state"]["inputSchema"], (Json{{"type", "object"}}));
  EXPECT_EQ(tools["data_mutate_record"]["inputSchema"], (Json{{"type", "object"}}));
  // The description is the catalog text, then ". Tier 1: " and a phrase for the tier.
  EXPECT_EQ(tools["form_open_new"]["description"],
            "Opens a new record form. Tier 1: a visible interface action.");
  // desktop:query_state, the tier 0 command, carries readOnlyHint.
  EXPECT_EQ(tools["desktop_query_state"]["annotations"]["readOnlyHint"], true);
  EXPECT_NE(tools["data_mutate_record"]["description"].get<std::string>().find("Tier 3"),
            std::string::npos);
  EXPECT_NE(tools["view_panel_toggle"]["description"].get<std::string>().find("Not available"),
            std::string::npos);
  // The catalog was asked for every command, available now or not.
  auto catalogs = app_.events_named(kBridgeEvent);
  ASSERT_FALSE(catalogs.empty());
  // The last bridge event is the catalog request, and it asks for unavailable commands too.
  EXPECT_EQ(catalogs.back().payload["include_unavailable"], true);
}

TEST_F(McpServer, CallsGoThroughTheBusAndFailuresAreToolErrors) {
  start_bus();
  Server server(locator());
  // Negotiating 2025-06-18 makes results carry structuredContent. ServesLinesFromAStream shows
  // that 2025-03-26 leaves it out.
  send(server, req(0, "initialize", Json{{"protocolVersion", "2025-06-18"}}));
  struct Case {
    std::string tool;
    Json arguments;
    bool is_error;
    std::string text;  // the whole text for errors, the executed command for results
  } cases[] = {
      // Resolved through the catalog even before any tools/list: the domain has an
      // underscore, so splitting the name at its first one would be wrong.
      {"view_panel_toggle", Json{{"open", true}}, false, "view_panel:toggle"},
      {"form_open_new", Json{{"entity", "deals"}}, false, "form:open_new"},
      {"desktop_query_state", nullptr, false, "desktop:query_state"},
      {"form_open_new", Json::object(), true,
       "HTTP 400: Invalid payload for 'form:open_new': field 'entity' is required"},
  };
  for (const auto& c : cases) {
    // A null arguments value leaves the key out. The window then echoes an empty payload object.
    Json params{{"name", c.tool}};
    if (!c.arguments.is_null()) params["arguments"] = c.arguments;
    const Json r = send(server, req(2, "tools/call", params))["result"];
    EXPECT_EQ(r["isError"], c.is_error) << c.tool << r;
    if (c.is_error) {
      EXPECT_EQ(text_of(r), c.text);
      continue;
    }
    const Json data = Json::parse(text_of(r));
    // The echoed domain and action, joined by ":", name the command the bus actually executed.
    EXPECT_EQ(data["domain"].get<std::string>() + ":" + data["action"].get<std::string>(), c.text);
    EXPECT_EQ(data["payload"], c.arguments.is_null() ? Json::object() : c.arguments);
    // structuredContent holds the same object as the parsed text.
    EXPECT_EQ(r["structuredContent"], data);
  }
  // With UI control off the bus refuses, and the refusal is the tool's error text.
  bus_->ui_control_enabled = false;
  const Json refused =
      send(server, req(3, "tools/call", Json{{"name", "desktop_query_state"}}))["result"];
  EXPECT_EQ(refused["isError"], true);
  EXPECT_EQ(text_of(refused),
            "HTTP 403: UI control is disabled. Enable 'Allow UI Control' in Tessaryn Desktop "
            "before executing commands.");
}

TEST_F(McpServer, TheStateIsAResource) {
  start_bus();
  Server server(locator());
  const Json list = send(server, req(1, "resources/list"))["result"]["resources"];
  ASSERT_EQ(list.size(), 1u);
  // The interface state is the only resource listed.
  EXPECT_EQ(list[0]["uri"], kStateUri);
  const Json r = send(server, req(2, "resources/read", Json{{"uri", kStateUri}}))["result"];
  ASSERT_EQ(r["contents"].size(), 1u) << r;
  EXPECT_EQ(r["contents"][0]["mimeType"], "application/json");
  // The resource text is the JSON of the data field from the window's state answer.
  EXPECT_EQ(Json::parse(r["contents"][0]["text"].get<std::string>()),
            (Json{{"route", "/records/contacts"}}));
  const Json other = send(server, req(3, "resources/read", Json{{"uri", "tessaryn://other"}}));
  // An unknown URI is a JSON-RPC error, unlike a failed tool call, which is a result with isError.
  EXPECT_EQ(other["error"]["code"], kResourceNotFound);
}

TEST_F(McpServer, WithoutARunningInstanceEachAnswerSaysSoAndHowToStartOne) {
  // No control file at all, and one left behind by an instance that is gone (its port
  // no longer answers).
  start_bus();
  // The port is kept before the bus stops, so the stale file can point at a port that no longer
  // answers.
  const uint16_t gone_port = bus_->port;
  runtime_.reset();  // the bus stops listening
  const fs::path stale = dir_ / "stale.json";
  // The stale file has a port and a token but no listener behind it.
  ASSERT_TRUE(write_file_atomic(stale, dump_json(Json{{"port", gone_port}, {"token", "t"}})));
  for (const fs::path& file : {dir_ / "missing.json", stale}) {
    Server server([file] { return read_control_file(file); });
    const Json init = send(server, req(1, "initialize", Json{{"protocolVersion", "2025-06-18"}}));
    // Initialisation still works with no instance.
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
    const Json tools = send(server, req(2, "tools/list"));
    // Without an instance, tools/list and resources/read fail as JSON-RPC errors, while tools/call
    // fails as an isError result.
    EXPECT_EQ(tools["error"]["code"], kNoInstance) << file;
    const Json call = send(server, req(3, "tools/call", Json{{"name", "desktop_query_state"}}));
    EXPECT_EQ(call["result"]["isError"], true) << file;
    const Json state = send(server, req(4, "resources/read", Json{{"uri", kStateUri}}));
    EXPECT_EQ(state["error"]["code"], kNoInstance) << file;
    for (const std::string& text :
         {tools["error"]["message"].get<std::string>(), text_of(call["result"]),
          state["error"]["message"].get<std::string>()}) {
      // All three messages start with the same notice and include the start instruction.
      EXPECT_TRUE(text.starts_with("No Tessaryn Desktop instance is running")) << text;
      EXPECT_NE(text.find("run tessaryn-desktop"), std::string::npos) << text;
    }
  }
}

TEST_F(McpServer, ServesLinesFromAStream) {
  start_bus();
  // Mixes "\n" and "\r\n" endings to check that both framings are accepted.
  std::istringstream in(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\r\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"desktop_query_state"}})"
      "\n");
  std::ostringstream out;
  // serve returns 0 once the input is exhausted.
  EXPECT_EQ(serve(in, out, locator()), 0);
  std::istringstream lines(out.str());
  std::vector<Json> replies;
  for (std::string line; std::getline(lines, line);) replies.push_back(Json::parse(line));
  // Three lines go in and two replies come out, because the notification is not answered.
  ASSERT_EQ(replies.size(), 2u) << out.str();
  EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(replies[1]["result"]["isError"], false);
  // Before 2025-06-18 there is no structured content.
  EXPECT_FALSE(replies[1]["result"].contains("structuredContent"));
}

}  // namespace
}  // namespace tessaryn::mcp
