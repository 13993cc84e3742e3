// Argument decoding and dispatch through the command table, with the interface's exact
// error texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/command.h"
#include "core/tasks.h"

namespace tessaryn {
namespace {

// Rows shaped like real commands, each echoing what it decoded.
std::vector<CommandRow> probe_rows() {
  // echo turns a one-argument decoder into the row's handler signature and ignores the
  // CallContext, so each row below only states how it reads its arguments. The decoder is captured
  // by value, so the returned handler outlives this call.
  auto echo = [](auto decode) {
    return [decode](const Args& a, const CallContext&) -> Result<Json> { return decode(a); };
  };
  // Each row decodes its keys in order and passes the first error through unchanged. That lets the
  // table cases compare the dispatcher's error text with the decoder's exact message.
  return {
      {"fs_read_dir", CommandExec::Task, echo([](const Args& a) -> Result<Json> {
         auto p = a.required<std::string>("dirPath");
         if (!p) return fail(p.error());
         return *p;
       })},
      {"terminal_resize", CommandExec::Task, echo([](const Args& a) -> Result<Json> {
         // cols is read before rows, so when both are bad the error names cols; the cases that
         // break only cols rely on that order.
         auto c = a.required<uint16_t>("cols");
         if (!c) return fail(c.error());
         auto r = a.required<uint16_t>("rows");
         if (!r) return fail(r.error());
         // Braced values build a JSON array, which is why u16_ok expects [80,24] and not an
         // object.
         return Json{*c, *r};
       })},
      {"ports_stop", CommandExec::Task, echo([](const Args& a) -> Result<Json> {
         auto p = a.required<uint32_t>("pid");
         if (!p) return fail(p.error());
         return *p;
       })},
      {"fs_search_vault_files", CommandExec::Task, echo([](const Args& a) -> Result<Json> {
         // optional fails on a wrong type, and yields an empty inner optional for a missing key or
         // a null. Hence the double dereference and the null result in the unsigned_absent and
         // unsigned_null_is_absent cases.
         auto l = a.optional<uint64_t>("limit");
         if (!l) return fail(l.error());
         return *l ? Json(**l) : Json(nullptr);
       })},
      {"window_create", CommandExec::Task, echo([](const Args& a) -> Result<Json> {
         // width decodes as double, so 640.5 is accepted, while a string fails with "expected
         // f64".
         auto w = a.optional<double>("width");
         if (!w) return fail(w.error());
         auto t = a.optional<std::string>("title");
         if (!t) return fail(t.error());
         return Json{{"width", *w ? Json(**w) : Json(nullptr)},
                     {"title", *t ? Json(**t) : Json(nullptr)}};
       })},
      {"terminal_kill_all_sessions", CommandExec::Task, echo([](const Args& a) -> Result<Json> {
         auto all = a.optional<bool>("allWindows");
         if (!all) return fail(all.error());
         // A missing allWindows becomes false; a number such as 1 is a type error, not a truthy
         // value.
         return all->value_or(false);
       })},
      {"command_bus_reply", CommandExec::MainThread, echo([](const Args& a) -> Result<Json> {
         // Reading the value as raw Json keeps nested structure intact. A null counts as absent,
         // so the row returns the marker "absent", which tells a dropped null apart from a passed
         // value.
         auto d = a.optional<Json>("data");
         if (!d) return fail(d.error());
         return d->value_or(Json("absent"));
       })},
  };
}

struct Case {
  const char* name;
  const char* command;
  const char* args;          // JSON text
  const char* expect_value;  // JSON text, or null when an error is expected
  // Compared whole, not by substring; null when the call must succeed, and only this field chooses
  // the branch in the test.
  const char* expect_error;
};

class DispatchTest : public ::testing::TestWithParam<Case> {};

// Each case builds its own two-worker runtime and dispatcher, so no state carries from one case to
// the next.
TEST_P(DispatchTest, DecodesOrRejects) {
  TaskRuntime runtime(2);
  Dispatcher dispatcher(runtime);
  dispatcher.add(probe_rows());
  const Case& c = GetParam();
  // args is parsed from JSON text, so arguments_not_an_object passes an array and gets the
  // missing-key message, not a type error.
  auto result = dispatcher.call(c.command, Json::parse(c.args));
  if (c.expect_error != nullptr) {
    // Printing result->dump() shows the unexpected value when a call succeeded that should have
    // failed.
    ASSERT_FALSE(result.has_value()) << result->dump();
    EXPECT_EQ(result.error(), c.expect_error);
  } else {
    ASSERT_TRUE(result.has_value()) << result.error();
    // Values are compared as parsed JSON, so spacing and key order in expect_value do not matter.
    EXPECT_EQ(*result, Json::parse(c.expect_value));
  }
}

// Errors take three shapes. A missing key gives "command X missing required key K". A present but
// bad value gives "invalid args `K` for command `X`: " followed by an invalid type or invalid
// value clause. An unknown name gives "Command X not found" with a capital C. Names and keys match
// exactly, so snake_case twins and other letter cases are not found.
const Case kCases[] = {
    {"string_ok", "fs_read_dir", R"({"dirPath":"/tmp"})", R"("/tmp")", nullptr},
    {"snake_twin_is_not_the_key", "fs_read_dir", R"({"dir_path":"/tmp"})", nullptr,
     "command fs_read_dir missing required key dirPath"},
    {"twin_beside_the_key_ignored", "fs_read_dir", R"({"dirPath":"/a","dir_path":"/b"})", R"("/a")",
     nullptr},
    {"string_wrong_type", "fs_read_dir", R"({"dirPath":5})", nullptr,
     "invalid args `dirPath` for command `fs_read_dir`: invalid type: integer `5`, expected a "
     "string"},
    {"required_null_is_wrong_type", "fs_read_dir", R"({"dirPath":null})", nullptr,
     "invalid args `dirPath` for command `fs_read_dir`: invalid type: null, expected a string"},
    {"u16_ok", "terminal_resize", R"({"cols":80,"rows":24})", "[80,24]", nullptr},
    {"u16_bounds", "terminal_resize", R"({"cols":0,"rows":65535})", "[0,65535]", nullptr},
    {"u16_out_of_range", "terminal_resize", R"({"cols":70000,"rows":24})", nullptr,
     "invalid args `cols` for command `terminal_resize`: invalid value: integer `70000`, expected "
     "u16"},
    {"u16_negative", "terminal_resize", R"({"cols":-1,"rows":24})", nullptr,
     "invalid args `cols` for command `terminal_resize`: invalid value: integer `-1`, expected "
     "u16"},
    {"u16_fraction", "terminal_resize", R"({"cols":80.5,"rows":24})", nullptr,
     "invalid args `cols` for command `terminal_resize`: invalid type: floating point `80.5`, "
     "expected u16"},
    {"u16_missing", "terminal_resize", R"({"rows":24})", nullptr,
     "command terminal_resize missing required key cols"},
    {"u16_as_string", "terminal_resize", R"({"cols":"80","rows":24})", nullptr,
     "invalid args `cols` for command `terminal_resize`: invalid type: string \"80\", expected "
     "u16"},
    {"u32_max", "ports_stop", R"({"pid":4294967295})", "4294967295", nullptr},
    {"u32_over", "ports_stop", R"({"pid":4294967296})", nullptr,
     "invalid args `pid` for command `ports_stop`: invalid value: integer `4294967296`, expected "
     "u32"},
    {"unsigned_absent", "fs_search_vault_files", R"({})", "null", nullptr},
    {"unsigned_null_is_absent", "fs_search_vault_files", R"({"limit":null})", "null", nullptr},
    {"unsigned_negative", "fs_search_vault_files", R"({"limit":-3})", nullptr,
     "invalid args `limit` for command `fs_search_vault_files`: invalid value: integer `-3`, "
     "expected u64"},
    {"number_accepts_fraction_and_integer", "window_create", R"({"width":640.5,"title":"T"})",
     R"({"width":640.5,"title":"T"})", nullptr},
    {"all_optional_missing", "window_create", R"({})", R"({"width":null,"title":null})", nullptr},
    {"number_wrong_type", "window_create", R"({"width":"wide"})", nullptr,
     "invalid args `width` for command `window_create`: invalid type: string \"wide\", expected "
     "f64"},
    {"boolean_ok", "terminal_kill_all_sessions", R"({"allWindows":true})", "true", nullptr},
    {"boolean_from_number", "terminal_kill_all_sessions", R"({"allWindows":1})", nullptr,
     "invalid args `allWindows` for command `terminal_kill_all_sessions`: invalid type: integer "
     "`1`, expected a boolean"},
    {"any_keeps_value", "command_bus_reply", R"({"data":{"a":[1,2]}})", R"({"a":[1,2]})", nullptr},
    {"any_null_is_absent", "command_bus_reply", R"({"data":null})", R"("absent")", nullptr},
    {"unknown_command", "fs_read_everything", R"({})", nullptr,
     "Command fs_read_everything not found"},
    {"case_differs", "Window_create", R"({})", nullptr, "Command Window_create not found"},
    {"arguments_not_an_object", "fs_read_dir", R"([1,2])", nullptr,
     "command fs_read_dir missing required key dirPath"},
};

// Each case name becomes the test's name suffix, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, DispatchTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An Invocation whose arguments are nullopt is reported as a bytes payload, and the error names
// the first key the row reads, cols. dispatch answers through the callback, and the promise
// carries that answer to the test thread.
TEST(Dispatch, BytesPayloadNamesTheFirstKey) {
  TaskRuntime runtime(2);
  Dispatcher dispatcher(runtime);
  dispatcher.add(probe_rows());
  std::promise<Result<Json>> p;
  dispatcher.dispatch(Invocation{"terminal_resize", std::nullopt, "main"},
                      [&](Result<Json> r) { p.set_value(std::move(r)); });
  // get blocks until the callback has run, on whichever thread the Task row used.
  auto r = p.get_future().get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "command terminal_resize expected a value for key cols but the IPC call used a bytes "
            "payload");
}

// command_bus_reply is a MainThread row. dispatch runs it inline and calls back on the calling
// thread before returning, so the plain bool and thread id need no synchronization.
TEST(Dispatch, MainThreadRowsAnswerBeforeDispatchReturns) {
  TaskRuntime runtime(2);
  Dispatcher dispatcher(runtime);
  dispatcher.add(probe_rows());
  bool answered = false;
  std::thread::id answered_on;
  dispatcher.dispatch(Invocation{"command_bus_reply", Json::object(), "main"}, [&](Result<Json>) {
    answered = true;
    answered_on = std::this_thread::get_id();
  });
  EXPECT_TRUE(answered);
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST(Dispatch, TasksRunIndependentlyAndNeverBlockTheCaller) {
  TaskRuntime runtime(2);
  Dispatcher dispatcher(runtime);
  std::promise<void> release;
  // All four slow calls wait on the same gate, which needs a shared_future; a plain future can be
  // waited on by only one holder.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  dispatcher.add(CommandRow{"slow", CommandExec::Blocking,
                            [&](const Args&, const CallContext&) -> Result<Json> {
                              ++started;
                              gate.wait();
                              return Json(true);
                            }});
  dispatcher.add(CommandRow{
      "quick", CommandExec::Task,
      [](const Args&, const CallContext& ctx) -> Result<Json> { return ctx.window_label; }});
  std::atomic<int> slow_done{0};
  // More blocked calls than workers: the blocking pool grows, workers stay free.
  for (int i = 0; i < 4; ++i) {
    dispatcher.dispatch(Invocation{"slow", Json::object(), "main"},
                        [&](Result<Json>) { ++slow_done; });
  }
  // quick is a Task row and must finish while four Blocking calls are held at the gate with only
  // two workers. That can only happen if Blocking rows run on threads outside the worker pool. The
  // third argument arrives as ctx.window_label and is echoed back.
  auto quick = dispatcher.call("quick", Json::object(), "tessaryn-win-1-abcd1234");
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(*quick, "tessaryn-win-1-abcd1234");
  // No slow call may finish before the gate opens.
  EXPECT_EQ(slow_done.load(), 0);
  release.set_value();
  // Completion is asynchronous, so the test polls up to 200 times at 10 ms, about two seconds, for
  // all four callbacks.
  for (int i = 0; i < 200 && slow_done.load() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(slow_done.load(), 4);
  EXPECT_EQ(started.load(), 4);
}

// A second row with the same name does not replace the first; the lookup still returns the earlier
// handler, here 1.
TEST(Dispatch, FirstRowOfTheNameWins) {
  TaskRuntime runtime(1);
  Dispatcher dispatcher(runtime);
  dispatcher.add(CommandRow{"x", CommandExec::Task,
                            [](const Args&, const CallContext&) -> Result<Json> { return 1; }});
  dispatcher.add(CommandRow{"x", CommandExec::Task,
                            [](const Args&, const CallContext&) -> Result<Json> { return 2; }});
  EXPECT_EQ(dispatcher.call("x").value(), 1);
}

// Blocking work past the bound waits for a thread instead of starting one more, and the
// threads leave once idle; work after that starts a thread again.
TEST(TaskRuntimeBlocking, ThreadsAreBoundedAndLeaveWhenIdle) {
  // One worker, at most two blocking threads and a 200 ms idle time, which is the bound of two and
  // the later drop to zero checked below.
  TaskRuntime runtime(1, 2, std::chrono::milliseconds(200));
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int running = 0, peak = 0, done = 0;
  // Five jobs meet a bound of two. Each records the highest running count and then holds its
  // thread until release is set.
  for (int i = 0; i < 5; ++i) {
    runtime.spawn_blocking([&] {
      std::unique_lock lock(m);
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --running;
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(m);
    // Waits up to 10 s for the first two jobs to be running at once.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == 2; }));
    // The other three stay queued: no third thread appears.
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return running > 2; }));
  }
  // blocking_threads counts live threads: two, while three jobs wait in the queue.
  EXPECT_EQ(runtime.blocking_threads(), 2u);
  {
    std::unique_lock lock(m);
    release = true;
    cv.notify_all();
    // After release, the three queued jobs run on the same two threads, so peak stays at 2 and
    // done reaches 5.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done == 5; }));
  }
  EXPECT_EQ(peak, 2);

  // Once idle for 200 ms the threads exit. Polling every 20 ms for up to 10 s tolerates slow
  // scheduling.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (runtime.blocking_threads() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(runtime.blocking_threads(), 0u);

  std::promise<void> ran;
  // With no thread left, this job can run only if a new thread is started.
  runtime.spawn_blocking([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace tessaryn
