// The real host under Xvfb: a page of our origin talks to the dispatcher through
// __TESSARYN_IPC__, receives events, and is held to the origin and security rules. Each
// page reports its findings through a "report" command that ends the run.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/process.h"
#include "core/tasks.h"
#include "host/host.h"
#include "test_host.h"

namespace tessaryn {
namespace {

// A loopback HTTP server that answers every request with a small CORS-enabled body and
// counts the requests.
class LoopbackServer {
 public:
  // The address is value-initialised, so sin_port stays zero and the kernel picks a free port when
  // the socket is bound; getsockname then reads that port back. The accept loop runs on its own
  // thread until the destructor shuts the socket down.
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // getsockname needs the buffer size in and writes the used size out, so len must be a
    // variable.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port the kernel chose for the zero-port bind, in host byte order; tests build the page's
    // base URL from it.
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // Each connection is served once: one read, one reply, then close. The loop ends only when
    // accept4 fails.
    thread_ = std::thread([this] {
      for (;;) {
        // accept4 fails once the destructor has shut the listening socket down, and that ends the
        // thread so join can return.
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[4096];
        // Only this single read of at most 4096 bytes is looked at; nothing further is read from
        // the connection.
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) {
          std::string req(buf, static_cast<size_t>(n));
          {
            std::lock_guard lock(mutex_);
            // Only the request line up to the first CRLF is kept, e.g. "GET /ping HTTP/1.1". The
            // security test searches these lines for paths that must never be requested.
            paths_.push_back(req.substr(0, req.find("\r\n")));
          }
          // Any request containing ".js" anywhere gets a script that sets
          // window.__foreignScriptRan; every other request gets "pong". For example, "/foreign.js"
          // gets the script and "/ping" gets "pong".
          const std::string body =
              req.find(".js") != std::string::npos ? "window.__foreignScriptRan = true;" : "pong";
          // Content-Length is taken from the chosen body, e.g. 4 for "pong". Connection: close
          // matches the close after the single reply. The CORS header lets the page's cross-origin
          // fetch read the body.
          std::string resp =
              "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"
              "Content-Type: " +
              std::string(req.find(".js") != std::string::npos ? "text/javascript" : "text/plain") +
              "\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body;
          (void)!::write(c, resp.data(), resp.size());
        }
        ::close(c);
      }
    });
  }
  // shutdown must come before join: it is what makes the blocked accept4 return, so the thread can
  // leave its loop. Without it, join would wait for ever.
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Returns a copy taken under the lock, because the server thread may still be appending while a
  // test reads.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  // -1 until the constructor opens the socket.
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  // Request lines in arrival order, guarded by mutex_.
  std::vector<std::string> paths_;
};

// What one run_page call gathers: the value the page passed to its report command (empty if it
// never reported), and the label of each window destroyed during the run.
struct PageRun {
  std::optional<Json> report;
  std::vector<std::string> destroyed;
  std::string stderr_text;
};

// The main window used by every test here. Tests that open more windows copy it and change only
// the label.
WindowSpec main_spec() {
  WindowSpec s;
  s.label = "main";
  s.page = "index.html";
  s.title = "Tessaryn";
  s.width = 900;
  s.height = 600;
  s.decorations = true;
  return s;
}

// Serves `html` as index.html, runs the loop until the page calls `report` (or the
// time-out), and answers what it reported. `extra` adds rows before the test's own.
class GuiTest : public ::testing::Test {
 protected:
  // Without an X display no web view can be created, so the test is skipped. The renderer variable
  // is set here, before any host exists.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test-env)";
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  }

  // Each call builds its own task runtime, dispatcher and host, all local to the call. host_ptr is
  // handed to report_row while still null and is filled in once the host exists, so the report row
  // sees the live host.
  PageRun run_page(const std::string& html, std::vector<CommandRow> extra = {},
                   std::function<void(Host&)> after_setup = {},
                   std::chrono::seconds timeout = std::chrono::seconds(40)) {
    PageRun run;
    TaskRuntime runtime(2);
    Dispatcher dispatcher(runtime);
    Host* host_ptr = nullptr;
    // Test rows go in before the report row, so every page reaches both its test's commands and
    // report.
    dispatcher.add(std::move(extra));
    // report_row keeps references to run.report and host_ptr, so both must stay alive until the
    // loop has ended.
    dispatcher.add(report_row(run.report, host_ptr));
    HostOptions options = page_host_options(html);
    options.main_window = main_spec();
    // connect-src admits the loopback server on any port, so fetch works. script-src and frame-src
    // do not list it, so a script or frame from that server is expected to be refused.
    options.content_security_policy =
        "default-src 'self' tessaryn: tessaryn://localhost; script-src 'self' 'unsafe-inline'; "
        "connect-src 'self' http://127.0.0.1:*; frame-src 'self' blob: data:";
    // Only this one built-in command is granted. The round-trip test expects host_window_close to
    // be refused by the ACL and this one to answer.
    options.granted_host_commands = {"host_window_is_maximized"};
    options.mock_capture_devices = true;
    // The lambda captures html by value, so the asset callback stays valid after run_page returns.
    // Any path other than the two served here gets no asset.
    options.assets = [html](std::string_view path) -> std::optional<HostAsset> {
      if (path == "index.html") return HostAsset{html, "text/html; charset=utf-8"};
      // child.html tells its parent what type the IPC global has inside a same-origin frame. The
      // security test expects "object".
      if (path == "child.html") {
        return HostAsset{"<script>parent.postMessage(typeof window.__TESSARYN_IPC__, '*')</script>",
                         "text/html"};
      }
      return std::nullopt;
    };
    auto host = Host::create(std::move(options), dispatcher);
    // On failure the test is marked failed, and the early return yields a PageRun with no report,
    // which then fails the caller's ASSERT on run.report.
    EXPECT_TRUE(host.has_value()) << (host ? "" : host.error());
    if (!host) return run;
    host_ptr = host->get();
    // The time-out bounds a page that never reports. It is removed after run returns, so it cannot
    // fire into a later test.
    guint timer = quit_after(*host_ptr, timeout);
    (*host)->run(
        [&] {
          // Runs once before the loop, with the live host. Tests use it to capture the host
          // pointer or to configure the window.
          if (after_setup) after_setup(**host);
        },
        [&](const RunEvent& e) {
          // Collects the label of every window that closes during the run.
          if (e.kind == RunEventKind::WindowDestroyed) run.destroyed.push_back(e.label);
          // on_exit is a member, so a test can set it before calling run_page. It sees the host
          // after the loop has ended.
          if (e.kind == RunEventKind::Exit && on_exit) on_exit(**host);
        });
    // The timer source must be removed before the host it would quit is reset.
    g_source_remove(timer);
    // The host is released here, ahead of the dispatcher and runtime it was created with, which
    // are declared earlier and so are destroyed later.
    host->reset();
    return run;
  }

  // Runs on the main thread in the exit clean-up, after the loop has ended.
  std::function<void(Host&)> on_exit;
};

// Runs fn on a new thread and waits up to 10 s for it; false when it is still running
// (it is then left behind).
bool finishes_on_worker(std::function<void()> fn) {
  // The promise is shared with the thread, so a worker left behind after the 10 s wait still has a
  // live promise to fulfil.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The thread is detached rather than joined, so a worker stuck on a closed loop cannot hang the
  // test.
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  // ready means fn returned within 10 s. A timeout means the worker is still blocked.
  return finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Prelude for every page: outcome turns an invoke into {ok: value} or {err: error}, so a rejected
// call becomes data in the report instead of aborting the async script.
const char* kReport = R"(
<script>
const ipc = window.__TESSARYN_IPC__;
const report = (value) => ipc.invoke('report', { value });
const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
</script>)";

// Every call and its reply cross the page bridge. The expected error strings are the exact texts
// the dispatcher produces.
TEST_F(GuiTest, CommandsRoundTripWithResultsAndErrorTexts) {
  std::vector<CommandRow> rows;
  rows.push_back(
      {"echo_task", CommandExec::Task, [](const Args& a, const CallContext& ctx) -> Result<Json> {
         // required<uint16_t> gives an error for a missing key, for a value out of range (70000 is
         // above 65535) and for a bytes payload. The page makes each of these three calls.
         auto n = a.required<uint16_t>("n");
         if (!n) return fail(n.error());
         // ctx.window_label shows which window made the call. Here it is "main", from main_spec.
         return Json{{"n", *n}, {"window", ctx.window_label}};
       }});
  rows.push_back({"echo_main", CommandExec::MainThread,
                  [](const Args&, const CallContext&) -> Result<Json> { return Json("main"); }});
  // A Blocking handler's failure text must reach the page unchanged as a plain string, as
  // errorType checks.
  rows.push_back(
      {"fails", CommandExec::Blocking,
       [](const Args&, const CallContext&) -> Result<Json> { return fail("it broke"); }});
  // Replies travel as JSON text parsed by the page: keys, nulls, escapes and bad bytes
  // must come out as they did as structured values, and size must not matter.
  rows.push_back({"shapes", CommandExec::Task, [](const Args&, const CallContext&) -> Result<Json> {
                    // A __proto__ key in a reply must arrive as an ordinary own property of the
                    // parsed object, without changing Object.prototype.
                    return Json{
                        {"__proto__", {{"polluted", true}}},
                        {"nothing", nullptr},
                        {"text", std::string("bad\xff \xe2\x80\xa8 \"q\" \\ \x01 \xed\xa0\x80")},
                        {"list", {1, "2", false}}};
                  }});
  rows.push_back({"big", CommandExec::Task, [](const Args&, const CallContext&) -> Result<Json> {
                    // 50u << 20 is 52,428,800 characters, the same as the page's 50 * 1024 * 1024
                    // length check.
                    return Json(std::string(50u << 20, 'x'));
                  }});
  // A null result must resolve as {ok: null}, not reject and not go missing.
  rows.push_back({"nothing", CommandExec::MainThread,
                  [](const Args&, const CallContext&) -> Result<Json> { return Json(nullptr); }});
  auto run = run_page(std::string(kReport) + R"(<script>
(async () => {
  const r = {};
  r.label = ipc.label;
  r.task = await outcome(ipc.invoke('echo_task', { n: 7 }));
  r.main = await outcome(ipc.invoke('echo_main'));
  r.missing = await outcome(ipc.invoke('echo_task', {}));
  r.invalid = await outcome(ipc.invoke('echo_task', { n: 70000 }));
  r.bytes = await outcome(ipc.invoke('echo_task', new Uint8Array([1, 2])));
  r.notFound = await outcome(ipc.invoke('no_such_command'));
  r.wrongCase = await outcome(ipc.invoke('Echo_task', { n: 1 }));
  r.failed = await outcome(ipc.invoke('fails'));
  r.aclDenied = await outcome(ipc.invoke('host_window_close'));
  r.aclGranted = await outcome(ipc.invoke('host_window_is_maximized'));
  r.hostUnknown = await outcome(ipc.invoke('host_nothing'));
  r.errorType = typeof r.failed.err;
  r.frozen = Object.isFrozen(ipc);
  r.proto = await outcome(ipc.invoke('echo_task', JSON.parse('{"n": 3, "__proto__": {"polluted": 1}}')));
  r.parallel = await Promise.all([1, 2, 3, 4].map((n) => ipc.invoke('echo_task', { n })));
  const s = await ipc.invoke('shapes');
  r.shapes = {
    ownProto: Object.prototype.hasOwnProperty.call(s, '__proto__'),
    plainPrototype: Object.getPrototypeOf(s) === Object.prototype,
    polluted: ({}).polluted !== undefined,
    protoValue: s['__proto__'].polluted,
    nothing: s.nothing === null && 'nothing' in s,
    text: s.text,
    list: s.list,
  };
  const big = await ipc.invoke('big');
  r.big = big.length === 50 * 1024 * 1024 && big[0] === 'x' && big[big.length - 1] === 'x';
  r.nullResult = await outcome(ipc.invoke('nothing'));
  await report(r);
})();
</script>)",
                      rows);
  // Every check below reads the report, so a page that never reported stops the test here.
  ASSERT_TRUE(run.report) << "page never reported";
  const Json& r = *run.report;
  EXPECT_EQ(r["label"], "main");
  EXPECT_EQ(r["task"]["ok"], (Json{{"n", 7}, {"window", "main"}}));
  EXPECT_EQ(r["main"]["ok"], "main");
  EXPECT_EQ(r["missing"]["err"], "command echo_task missing required key n");
  // Only the prefix is fixed. The rest of the message carries the parse error for 70000, whose
  // wording is not checked.
  EXPECT_TRUE(r["invalid"]["err"].get<std::string>().starts_with(
      "invalid args `n` for command `echo_task`: "))
      << r["invalid"];
  EXPECT_EQ(r["bytes"]["err"],
            "command echo_task expected a value for key n but the IPC call used a bytes payload");
  EXPECT_EQ(r["notFound"]["err"], "Command no_such_command not found");
  EXPECT_EQ(r["wrongCase"]["err"], "Command Echo_task not found");
  EXPECT_EQ(r["failed"]["err"], "it broke");
  EXPECT_EQ(r["errorType"], "string");
  EXPECT_EQ(r["aclDenied"]["err"], "Command host_window_close not allowed by ACL");
  // The granted command answers. false means the main window is not maximized.
  EXPECT_EQ(r["aclGranted"]["ok"], false);
  EXPECT_EQ(r["hostUnknown"]["err"], "Command host_nothing not found");
  // The IPC object is frozen, so page scripts cannot replace invoke or listen.
  EXPECT_EQ(r["frozen"], true);
  // A __proto__ key inside the args does not stop n from being read: 3 comes back.
  EXPECT_EQ(r["proto"]["ok"]["n"], 3);
  EXPECT_EQ(r["parallel"].size(), 4u);
  // Promise.all keeps input order, so index 3 holds the reply to n = 4 even though the four calls
  // ran in parallel.
  EXPECT_EQ(r["parallel"][3]["n"], 4);
  // ownProto and plainPrototype true with polluted false mean __proto__ arrived as a plain key.
  // The text must keep the quote, backslash and control character as sent.
  EXPECT_EQ(
      r["shapes"],
      (Json{{"ownProto", true},
            {"plainPrototype", true},
            {"polluted", false},
            {"protoValue", true},
            {"nothing", true},
            {"text",
             "bad\xef\xbf\xbd \xe2\x80\xa8 \"q\" \\ \x01 \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
            {"list", {1, "2", false}}}));
  EXPECT_EQ(r["big"], true);
  EXPECT_EQ(r["nullResult"], (Json{{"ok", nullptr}}));
}

// 500 ticks go to every window and one event goes to "main" only. The page checks order, that
// unsubscribing stops delivery, and that payloads cannot pollute prototypes.
TEST_F(GuiTest, EventsReachListenersInOrderUntilUnsubscribed) {
  std::atomic<bool> delivered_all{false};
  std::vector<CommandRow> rows;
  Host* host = nullptr;
  rows.push_back(
      {"start_events", CommandExec::Task, [&](const Args& a, const CallContext&) -> Result<Json> {
         // A missing count becomes 0, so nothing is emitted and delivered_all stays false.
         auto count = a.required<uint32_t>("count").value_or(0);
         // The counter is shared with every delivery callback. The last one to count down from
         // count to zero sets delivered_all, and the shared_ptr keeps it alive after the handler
         // returns.
         auto left = std::make_shared<std::atomic<uint32_t>>(count);
         for (uint32_t i = 0; i < count; ++i) {
           // i lets the page check order: each tick must carry the index equal to the number of
           // ticks seen so far.
           host->emit_all("tick", Json{{"i", i}, {"__proto__", {{"polluted", true}}}}, [&, left] {
             if (--*left == 0) delivered_all = true;
           });
         }
         // Sent after all the ticks. The page awaits it before stopping its tick listener, so a
         // count of 500 shows the ticks arrived before it.
         host->emit_to("main", "only-main", Json("to main"));
         // No window is labelled "nope", so emit_to answers false.
         EXPECT_FALSE(host->emit_to("nope", "only-main", Json(1)));
         return Json(nullptr);
       }});
  auto run = run_page(std::string(kReport) + R"(<script>
(async () => {
  const seen = [];
  let outOfOrder = false;
  const stop = ipc.listen('tick', (e) => {
    if (e.payload.i !== seen.length) outOfOrder = true;
    seen.push(e.payload.i);
  });
  const done = new Promise((resolve) => ipc.listen('only-main', (e) => resolve(e)));
  await ipc.invoke('start_events', { count: 500 });
  const direct = await done;
  stop();
  const before = seen.length;
  const second = new Promise((r) => ipc.listen('only-main', r));
  await ipc.invoke('start_events', { count: 5 });
  await second;
  await report({ count: before, after: seen.length, outOfOrder, direct,
                 polluted: ({}).polluted === true });
})();
</script>)",
                      rows, [&](Host& h) { host = &h; });
  // The report is required; without it no checks are made.
  ASSERT_TRUE(run.report);
  const Json& r = *run.report;
  EXPECT_EQ(r["count"], 500);
  EXPECT_EQ(r["after"], 500);  // nothing after unsubscribing
  EXPECT_EQ(r["outOfOrder"], false);
  // A listener receives {event, payload}: the name and the value given to emit_to.
  EXPECT_EQ(r["direct"], (Json{{"event", "only-main"}, {"payload", "to main"}}));
  EXPECT_EQ(r["polluted"], false);
  // Every delivery callback of the first batch must have run by the time the loop ends.
  EXPECT_TRUE(delivered_all.load());
}

// The page tries to load a script, frames and a top-level page from the loopback server, and to
// call commands from frames. Only the fetch may reach the server.
TEST_F(GuiTest, SecurityPolicyAndOriginGuardsHold) {
  // The server stays up through the whole run, so its request log can be read afterwards.
  LoopbackServer server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto run = run_page(std::string(kReport) + R"(<script>
const base = ')" + base +
                      R"(';
(async () => {
  const r = {};
  r.foreignScript = await new Promise((resolve) => {
    const s = document.createElement('script');
    s.src = base + '/foreign.js';
    s.onload = () => resolve('loaded');
    s.onerror = () => resolve('blocked');
    document.head.appendChild(s);
  });
  r.ranForeign = window.__foreignScriptRan === true;
  r.fetch = await fetch(base + '/ping').then((x) => x.text(), (e) => 'failed: ' + e);
  // A frame that did not receive the page script has no token: refused. Raw replies are
  // the JSON text the page script parses.
  r.tokenless = JSON.parse(await window.webkit.messageHandlers.tessaryn.postMessage({ cmd: 'report', args: { value: 1 } }));
  // A data: frame (permitted by the policy) reaches the handler but not the commands.
  r.dataFrame = await new Promise((resolve) => {
    window.addEventListener('message', (e) => resolve(e.data), { once: true });
    const f = document.createElement('iframe');
    f.src = "data:text/html,<script>window.webkit.messageHandlers.tessaryn.postMessage({cmd:'report',args:{value:'from frame'}}).then(r=>parent.postMessage(JSON.parse(r),'*'))<\/script>";
    document.body.appendChild(f);
  });
  // A frame of our origin gets the global.
  r.ownFrame = await new Promise((resolve) => {
    window.addEventListener('message', (e) => resolve(e.data), { once: true });
    const f = document.createElement('iframe');
    f.src = 'child.html';
    document.body.appendChild(f);
  });
  // Frames and the main frame never load another origin.
  const foreign = document.createElement('iframe');
  foreign.src = base + '/frame.html';
  document.body.appendChild(foreign);
  location.href = base + '/elsewhere.html';
  await new Promise((r) => setTimeout(r, 800));
  r.stillHere = location.origin;
  await report(r);
})();
</script>)");
  ASSERT_TRUE(run.report);
  const Json& r = *run.report;
  EXPECT_EQ(r["foreignScript"], "blocked");
  EXPECT_EQ(r["ranForeign"], false);
  // The fetch alone succeeds, through connect-src and the server's CORS header.
  EXPECT_EQ(r["fetch"], "pong");
  // The raw handler reply is JSON with ok and error fields. A call without the page script's token
  // is refused.
  EXPECT_EQ(r["tokenless"]["ok"], false);
  EXPECT_EQ(r["tokenless"]["error"], "Command report not allowed from this page");
  EXPECT_EQ(r["dataFrame"]["ok"], false);
  EXPECT_EQ(r["ownFrame"], "object");
  // The navigation to the loopback page did not take: the main frame stayed on the app's own
  // origin.
  EXPECT_EQ(r["stillHere"], "tessaryn://localhost");
  // Only /ping may appear. None of the blocked loads may have reached the server at all, not even
  // as a request.
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.find("foreign.js"), std::string::npos) << req;
    EXPECT_EQ(req.find("frame.html"), std::string::npos) << req;
    EXPECT_EQ(req.find("elsewhere.html"), std::string::npos) << req;
  }
}

TEST_F(GuiTest, WorkFromOtherThreadsRunsOnTheMainThreadOrNotAtAll) {
  // The setup hook runs before the loop and the exit clean-up after it: no loop owns the
  // main context then, yet work posted from a worker must still wait for the main thread
  // (during setup) or be dropped (after the loop), never run on the worker.
  const auto main_id = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::string> ran;  // where each posted function ran
  // record(tag) makes a closure that appends tag plus "@main" or "@worker" for the thread it
  // actually ran on.
  auto record = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mutex);
      ran.push_back(what + (std::this_thread::get_id() == main_id ? "@main" : "@worker"));
    };
  };
  // Starts true, so a nullopt after the run shows window_is_focused really returned nullopt and
  // did not just leave the value untouched.
  std::optional<bool> late_focus = true;
  std::optional<Result<void>> late_title;
  Result<void> late_window;
  bool late_returned = false;
  // Runs after the loop has ended. Every host call here, made from a worker, must return without a
  // loop to serve it.
  on_exit = [&](Host& h) {
    // false here would mean one of these calls blocked for 10 s waiting on the ended loop.
    late_returned = finishes_on_worker([&] {
      // Posted after the loop: it must be dropped, so no "after@..." entry may appear in ran.
      h.post(record("after"));
      late_focus = h.window_is_focused("main");
      late_title = h.set_window_title("main", "late");
      WindowSpec plan = main_spec();
      plan.label = "late";
      // Creating a window after the loop must fail with a text rather than block.
      late_window = h.create_window(plan);
    });
  };
  auto run = run_page(
      std::string(kReport) + R"(<script>
(async () => { await report({ focused: await ipc.invoke('host_window_is_maximized') }); })();
</script>)",
      {}, [&](Host& h) { EXPECT_TRUE(finishes_on_worker([&] { h.post(record("setup")); })); });
  ASSERT_TRUE(run.report);
  EXPECT_TRUE(late_returned) << "a worker waited for a loop that had ended";
  // Exactly one entry: the setup post ran on the main thread and the late post never ran.
  EXPECT_EQ(ran, std::vector<std::string>{"setup@main"});
  EXPECT_EQ(late_focus, std::nullopt);
  EXPECT_FALSE(late_title.has_value());
  ASSERT_FALSE(late_window.has_value());
  EXPECT_EQ(late_window.error(), "the application is closing");
}

TEST_F(GuiTest, AHungPageHoldsUpOnlyItsOwnWindow) {
  // The second window's page blocks its main thread for 6 s. Meanwhile a worker emits a
  // tick every 20 ms to every window: the emitter never waits, the main window receives
  // every tick as it comes, and once the hung window counts as stalled it no longer
  // holds back the emitter's `delivered` callbacks.
  Host* host = nullptr;
  // Set when the second page is about to start busy-waiting. The ticks handler waits for it before
  // emitting.
  std::atomic<bool> second_hung{false};
  // The sentinel: the hung page calls again once its 6 s are over.
  std::atomic<bool> second_recovered{false};
  // Counts delivery callbacks. The report expects all 100 even though one window is hung.
  std::atomic<int> delivered{0};
  // Emits made before the second page's sentinel arrived. 100 means every emit returned while that
  // page was still hung.
  std::atomic<int> emits_while_hung{0};
  // Starts true, and the delivered command overwrites it. false at the end means the main window
  // reported before the hung page recovered.
  std::atomic<bool> recovered_before_report{true};
  std::vector<CommandRow> rows;
  rows.push_back(
      {"open_second", CommandExec::Task, [&](const Args&, const CallContext&) -> Result<Json> {
         WindowSpec plan = main_spec();
         plan.label = "second";
         // The second window loads the same page, which branches on ipc.label.
         if (auto r = host->create_window(plan); !r) return fail(r.error());
         return Json(true);
       }});
  rows.push_back(
      {"second_hangs", CommandExec::Task, [&](const Args&, const CallContext&) -> Result<Json> {
         second_hung = true;
         return Json(true);
       }});
  rows.push_back(
      {"second_recovered", CommandExec::Task, [&](const Args&, const CallContext&) -> Result<Json> {
         second_recovered = true;
         return Json(true);
       }});
  // Waits up to 200 × 50 ms = 10 s for the hang, then 300 ms, then emits 100 ticks 20 ms apart,
  // roughly 2 s in all, inside the second page's 6 s busy loop.
  rows.push_back(
      {"ticks", CommandExec::Blocking, [&](const Args&, const CallContext&) -> Result<Json> {
         for (int i = 0; i < 200 && !second_hung; ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         for (int i = 0; i < 100; ++i) {
           host->emit_all("tick", Json{{"i", i}, {"pad", std::string(2000, 'p')}},
                          [&] { ++delivered; });
           // second_recovered is set only by the hung page's call after its loop, so each emit
           // counted here returned without waiting on that page.
           if (!second_recovered) ++emits_while_hung;
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
         return Json(true);
       }});
  rows.push_back(
      {"delivered", CommandExec::Task, [&](const Args&, const CallContext&) -> Result<Json> {
         // Captured when the main page asks for its count, which happens 1.5 s after the last tick
         // and still inside the other page's hang.
         recovered_before_report = second_recovered.load();
         return Json(delivered.load());
       }});
  auto run = run_page(std::string(kReport) + R"(<script>
(async () => {
  if (ipc.label === 'second') {
    ipc.listen('tick', () => {});
    await ipc.invoke('second_hangs');
    const end = Date.now() + 6000;
    while (Date.now() < end) {}
    await ipc.invoke('second_recovered');
    return;
  }
  let ticks = 0;
  ipc.listen('tick', () => { ticks += 1; });
  await ipc.invoke('open_second');
  await ipc.invoke('ticks');
  await new Promise((r) => setTimeout(r, 1500));
  await report({ ticks, delivered: await ipc.invoke('delivered') });
})();
</script>)",
                      rows, [&](Host& h) { host = &h; });
  ASSERT_TRUE(run.report);
  const Json& r = *run.report;
  // The main window got every tick, with no loss from the hung window's backlog.
  EXPECT_EQ(r["ticks"], 100) << r;
  EXPECT_FALSE(recovered_before_report) << "the main window waited for the hung one";
  EXPECT_EQ(r["delivered"], 100) << r;
  EXPECT_EQ(emits_while_hung, 100) << "an emitter waited on a page";
}

// One emit reaches three listeners. The delivered callback must wait until each listener's return
// value has settled, whether it is a pending promise, undefined or a rejection.
TEST_F(GuiTest, ABatchIsDeliveredWhenThePromisesOfItsListenersSettle) {
  Host* host = nullptr;
  std::atomic<int> delivered{0};
  std::vector<CommandRow> rows;
  rows.push_back(
      {"emit_slow", CommandExec::Task, [&](const Args&, const CallContext&) -> Result<Json> {
         // A single emit, so the delivered counter can only reach 1.
         host->emit_all("slow", Json(1), [&] { ++delivered; });
         return Json(true);
       }});
  rows.push_back(
      {"delivered", CommandExec::Task,
       [&](const Args&, const CallContext&) -> Result<Json> { return Json(delivered.load()); }});
  auto run = run_page(std::string(kReport) + R"(<script>
(async () => {
  let release;
  const consumed = new Promise((r) => { release = r; });
  const got = new Promise((resolve) => {
    ipc.listen('slow', () => { resolve(); return consumed; });
    ipc.listen('slow', () => undefined);
    ipc.listen('slow', () => Promise.reject(new Error('a failed listener still settles')));
  });
  await ipc.invoke('emit_slow');
  await got;
  await new Promise((r) => setTimeout(r, 300));
  const before = await ipc.invoke('delivered');
  release();
  let after = 0;
  for (let i = 0; i < 100 && after === 0; ++i) {
    await new Promise((r) => setTimeout(r, 20));
    after = await ipc.invoke('delivered');
  }
  await report({ before, after });
})();
</script>)",
                      rows, [&](Host& h) { host = &h; });
  ASSERT_TRUE(run.report);
  // 0 while the first listener's promise is still pending, even 300 ms after the event arrived.
  EXPECT_EQ((*run.report)["before"], 0);
  // 1 after release() settles that promise, polled every 20 ms for up to 2 s.
  EXPECT_EQ((*run.report)["after"], 1);
}

// With mock_capture_devices set in run_page, getUserMedia must resolve with one audio track and no
// permission request stopping it.
TEST_F(GuiTest, MicrophoneIsGrantedWithoutPrompt) {
  auto run = run_page(std::string(kReport) + R"(<script>
(async () => {
  const r = {};
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    r.audioTracks = stream.getAudioTracks().length;
  } catch (e) { r.error = String(e); }
  await report(r);
})();
</script>)");
  ASSERT_TRUE(run.report);
  EXPECT_EQ((*run.report)["audioTracks"], 1) << *run.report;
}

TEST_F(GuiTest, CrashedWebProcessReloadsThePage) {
  // The page reports its second load: the first records the web process id and kills it.
  std::atomic<int> loads{0};
  std::vector<CommandRow> rows;
  // Counts page loads. 1 makes the page kill its renderer; 2 means the host reloaded the page
  // after the crash.
  rows.push_back({"loaded", CommandExec::MainThread,
                  [&](const Args&, const CallContext&) -> Result<Json> { return Json(++loads); }});
  rows.push_back(
      {"kill_renderer", CommandExec::Task, [](const Args&, const CallContext&) -> Result<Json> {
         // The web process is our child running WebKitWebProcess.
         auto out = run_process(
             {.argv = {"pgrep", "-P", std::to_string(getpid()), "-f", "WebKitWebProcess"}});
         // A failed pgrep or no match makes the command fail, and the page then never reports.
         if (!out || out->out.empty()) return fail("no web process");
         // pgrep's output is newline-separated PIDs. Each one is killed, and the loop ends at the
         // last line whether or not it ends in a newline.
         for (size_t p = 0; p < out->out.size();) {
           size_t e = out->out.find('\n', p);
           ::kill(std::stoi(out->out.substr(p, e - p)), SIGKILL);
           if (e == std::string::npos) break;
           p = e + 1;
         }
         return Json(true);
       }});
  auto run = run_page(std::string(kReport) + R"(<script>
(async () => {
  const n = await ipc.invoke('loaded');
  if (n === 1) { ipc.invoke('kill_renderer'); return; }
  await report({ loads: n });
})();
</script>)",
                      rows);
  // No report means the page was not reloaded after the kill.
  ASSERT_TRUE(run.report);
  // Exactly two loads: the one that killed the renderer and the reload.
  EXPECT_EQ((*run.report)["loads"], 2);
}

TEST_F(GuiTest, AMainFrameThatLeavesOurOriginGetsTheStartPageAgain) {
  // about: and blob: addresses are for frames; the main frame sent there comes back. (The
  // engine itself refuses a top-level data: navigation made by a script.)
  std::atomic<int> loads{0};
  std::vector<CommandRow> rows;
  rows.push_back({"loaded", CommandExec::MainThread,
                  [&](const Args&, const CallContext&) -> Result<Json> { return Json(++loads); }});
  // Load 1 goes to about:blank and load 2 to a blob URL. Each must bring the start page back, so
  // the report comes from load 3.
  auto run = run_page(std::string(kReport) + R"(<script>
(async () => {
  const n = await ipc.invoke('loaded');
  if (n === 1) { location.href = 'about:blank'; return; }
  if (n === 2) {
    const page = new Blob(['<h1>Sign in</h1><input type=password>'], { type: 'text/html' });
    location.href = URL.createObjectURL(page);
    return;
  }
  await report({ loads: n, origin: location.origin });
})();
</script>)",
                      rows);
  ASSERT_TRUE(run.report);
  // 3 means each of the two navigations away led to exactly one reload of the start page.
  EXPECT_EQ((*run.report)["loads"], 3);
  EXPECT_EQ((*run.report)["origin"], "tessaryn://localhost");
}

TEST_F(GuiTest, CtrlAltNReachesTheMenuHandlerWhileTheMenuBarIsHidden) {
  // xdotool, run as a separate program, sends the keys to the X server.
  if (!find_program("xdotool")) GTEST_SKIP() << "needs xdotool";
  std::vector<std::string> menu_ids;
  Host* host = nullptr;
  std::vector<CommandRow> rows;
  rows.push_back(
      {"press_keys", CommandExec::Blocking, [](const Args&, const CallContext&) -> Result<Json> {
         // Finds the window by the exact title set in the setup hook, waits for it to take focus,
         // then sends ctrl+alt+n.
         auto out = run_process({.argv = {"xdotool", "search", "--sync", "--name", "^TessarynKeys$",
                                          "windowfocus", "--sync", "key", "ctrl+alt+n"},
                                 .timeout = std::chrono::seconds(10)});
         // A non-zero exit or a failed launch becomes a command error, and press_keys is then
         // reported as that error instead of true.
         if (!out || out->exit_code != 0) return fail("xdotool failed");
         return Json(true);
       }});
  auto run = run_page(std::string(kReport) + R"(<script>
(async () => {
  await ipc.invoke('host_window_is_maximized').catch(() => {});
  await report({ pressed: await ipc.invoke('press_keys').catch((e) => e) });
})();
</script>)",
                      rows, [&](Host& h) {
                        // The window is prepared before the page runs: menu bar hidden, a unique
                        // title for xdotool, and a handler that records menu ids.
                        host = &h;
                        h.hide_menu_bar("main");
                        (void)h.set_window_title("main", "TessarynKeys");
                        h.set_menu_handler([&](const std::string& id) { menu_ids.push_back(id); });
                      });
  ASSERT_TRUE(run.report);
  // true only if xdotool exited with 0.
  EXPECT_EQ((*run.report)["pressed"], true);
  // The key event is handled on the main thread before the reply above is; allow a turn.
  EXPECT_EQ(menu_ids, std::vector<std::string>{"tessaryn_new_window"});
}

}  // namespace
}  // namespace tessaryn
