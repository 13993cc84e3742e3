// Window manager rules and commands against the fake host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include "core/command.h"
#include "core/tasks.h"
#include "fake_app_handle.h"
#include "window/window.h"

namespace tessaryn {
namespace {

using testing::FakeAppHandle;
using testing::FakeWindow;

// The route is trimmed, including Unicode spaces such as U+00A0 and U+3000. If nothing is left, or
// only "/" or exactly "/index.html", the uri parameter is left out. Anything else is
// percent-encoded byte by byte, sparing only A-Z, a-z, 0-9 and -._~. So é becomes %C3%A9, a
// literal %2F becomes %252F, raw 0xFF and NUL bytes are encoded, and "/index.htm" or "//" stay
// routes.
TEST(WindowRules, PageForRoute) {
  struct Case {
    std::optional<std::string> route;
    std::string page;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "index.html?window=secondary"},
      {"", "index.html?window=secondary"},
      {"   ", "index.html?window=secondary"},
      {"/", "index.html?window=secondary"},
      {"  /\t", "index.html?window=secondary"},
      {"/index.html", "index.html?window=secondary"},
      {" /index.html ", "index.html?window=secondary"},
      {"\u00A0/\u3000", "index.html?window=secondary"},
      {"/records/42?tab=notes", "index.html?uri=%2Frecords%2F42%3Ftab%3Dnotes&window=secondary"},
      {" /dashboard\n", "index.html?uri=%2Fdashboard&window=secondary"},
      {"/caf\u00e9", "index.html?uri=%2Fcaf%C3%A9&window=secondary"},
      {"/a b&c=d#e", "index.html?uri=%2Fa%20b%26c%3Dd%23e&window=secondary"},
      {"AZaz09-._~", "index.html?uri=AZaz09-._~&window=secondary"},
      {"/index.htm", "index.html?uri=%2Findex.htm&window=secondary"},
      {"//", "index.html?uri=%2F%2F&window=secondary"},
      {"%2F", "index.html?uri=%252F&window=secondary"},
      {std::string("/\xff\x00x", 4), "index.html?uri=%2F%FF%00x&window=secondary"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_rules::page_for_route(c.route), c.page) << (c.route ? *c.route : "<none>");
  }
}

TEST(WindowRules, LabelsAndCascade) {
  // The label is the prefix, the index in decimal, and the first eight characters of the id.
  EXPECT_EQ(window_rules::label_for(3, "9f1c2a7b-1d2e-4c3b-8a9f-0123456789ab"),
            "tessaryn-win-3-9f1c2a7b");
  // An id that starts with a hyphen gives the fallback suffix win.
  EXPECT_EQ(window_rules::label_for(1, "-abc"), "tessaryn-win-1-win");
  // The largest uint64_t index is printed in full, with no wrap.
  EXPECT_EQ(window_rules::label_for(18446744073709551615u, "deadbeef"),
            "tessaryn-win-18446744073709551615-deadbeef");

  // The offset is 28 * (index % 8 + 1). Index 6 gives 28 * 7 = 196, index 8 wraps back to 28, and
  // the largest index is 7 modulo 8, giving 224.
  const std::vector<std::pair<uint64_t, int32_t>> offsets = {
      {0, 28},   {1, 56},  {6, 196},
      {7, 224},  {8, 28},  {9, 56},
      {15, 224}, {16, 28}, {std::numeric_limits<uint64_t>::max(), 224}};
  for (auto [index, offset] : offsets) {
    EXPECT_EQ(window_rules::cascade_offset(index), offset) << index;
  }

  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    WindowPosition anchor;
    uint64_t index;
    WindowPosition expected;
  };
  // Both axes move by the cascade offset and saturate at the int32_t bounds. With index 7, -500 +
  // 224 = -276 and -30 + 224 = 194, while kMax - 10 + 28 clamps to kMax.
  const std::vector<Case> cases = {
      {{100, 200}, 1, {156, 256}},
      {{-500, -30}, 7, {-276, 194}},
      {{kMax - 10, kMax}, 0, {kMax, kMax}},
      {{kMax - 28, 0}, 0, {kMax, 28}},
      {{kMin, kMin}, 1, {kMin + 56, kMin + 56}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_rules::cascade_position(c.anchor, c.index), c.expected) << c.index;
  }
}

class WindowCommands : public ::testing::Test {
 protected:
  // Field order matters: runtime is built before dispatcher, which takes it, and state and app
  // exist before window_commands captures them. The main window gets a position so that it can
  // anchor the cascade.
  WindowCommands() : runtime(2), dispatcher(runtime) {
    dispatcher.add(window_commands(state, app));
    std::lock_guard lock(app.mutex());
    app.windows["main"].position = WindowPosition{100, 50};
  }

  // Returns a copy taken under the host's mutex, so the test reads a snapshot while task threads
  // may still change the map. at throws for an unknown label.
  FakeWindow window(const std::string& label) {
    std::lock_guard lock(app.mutex());
    return app.windows.at(label);
  }

  // The commands and the tests share this state. The tests read and set next_window_index, which
  // starts at 1.
  std::shared_ptr<WindowManagerState> state = std::make_shared<WindowManagerState>();
  FakeAppHandle app;
  TaskRuntime runtime;
  Dispatcher dispatcher;
};

TEST_F(WindowCommands, RowsInOrderAsTasks) {
  auto rows = window_commands(state, app);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "window_create");
  EXPECT_EQ(rows[1].name, "window_list_labels");
  EXPECT_EQ(rows[2].name, "window_set_title");
  // Every row is registered to run as a task.
  for (const auto& r : rows) EXPECT_EQ(r.exec, CommandExec::Task);
}

TEST_F(WindowCommands, CreateWithNoArgumentsUsesDefaults) {
  // An empty object means every argument takes its default.
  auto label = dispatcher.call("window_create", Json::object());
  ASSERT_TRUE(label) << label.error();
  ASSERT_TRUE(label->is_string());
  // The first create takes index 1, and the suffix is eight lowercase hex digits.
  EXPECT_TRUE(std::regex_match(label->get<std::string>(), std::regex("tessaryn-win-1-[0-9a-f]{8}")))
      << *label;
  auto w = window(label->get<std::string>());
  EXPECT_EQ(w.params.page, "index.html?window=secondary");
  EXPECT_EQ(w.params.title, "Tessaryn");
  EXPECT_EQ(w.params.width, 1400);
  EXPECT_EQ(w.params.height, 900);
  EXPECT_EQ(w.params.min_width, 900);
  EXPECT_EQ(w.params.min_height, 600);
  EXPECT_FALSE(w.params.decorations);
  // Index 1 cascades 56 px from "main", the fallback anchor when nothing has focus.
  EXPECT_EQ(w.params.position, (WindowPosition{156, 106}));
  // The new window takes the focus away from main.
  EXPECT_TRUE(w.menu_bar_hidden);
  EXPECT_TRUE(w.focused);
  EXPECT_FALSE(window("main").focused);
}

// uri wins over path whenever it is present and not null, even when it trims to the entry page; a
// null uri falls back to path. Sizes below 900 by 600 rise to those minimums, a negative width
// becomes 900, 1e300 clamps to 32767, and a fractional 1000.5 is kept. A blank or null title gives
// Tessaryn, other titles are trimmed, and unknown keys such as shell_type are ignored.
TEST_F(WindowCommands, CreateArgumentsTable) {
  struct Case {
    Json args;
    std::string page;
    std::string title;
    double width;
    double height;
  };
  const std::vector<Case> cases = {
      {{{"uri", "/records/42?tab=notes"}},
       "index.html?uri=%2Frecords%2F42%3Ftab%3Dnotes&window=secondary",
       "Tessaryn",
       1400,
       900},
      {{{"path", "/dashboard"}},
       "index.html?uri=%2Fdashboard&window=secondary",
       "Tessaryn",
       1400,
       900},
      {{{"uri", "/a"}, {"path", "/b"}},
       "index.html?uri=%2Fa&window=secondary",
       "Tessaryn",
       1400,
       900},
      // An empty uri still wins over path: the route is then the entry page.
      {{{"uri", " / "}, {"path", "/b"}}, "index.html?window=secondary", "Tessaryn", 1400, 900},
      {{{"uri", nullptr}, {"path", "/b"}},
       "index.html?uri=%2Fb&window=secondary",
       "Tessaryn",
       1400,
       900},
      {{{"width", 640}, {"height", 480}}, "index.html?window=secondary", "Tessaryn", 900, 600},
      {{{"width", 1600}, {"height", 1000.5}},
       "index.html?window=secondary",
       "Tessaryn",
       1600,
       1000.5},
      {{{"width", -5}}, "index.html?window=secondary", "Tessaryn", 900, 900},
      {{{"width", 1e300}, {"height", 1e300}},
       "index.html?window=secondary",
       "Tessaryn",
       32767,
       32767},
      {{{"title", "   "}}, "index.html?window=secondary", "Tessaryn", 1400, 900},
      {{{"title", " Sales "}}, "index.html?window=secondary", "Sales", 1400, 900},
      {{{"title", "Q3 \u00e9t\u00e9"}},
       "index.html?window=secondary",
       "Q3 \u00e9t\u00e9",
       1400,
       900},
      {{{"title", nullptr}, {"shell_type", 3}},
       "index.html?window=secondary",
       "Tessaryn",
       1400,
       900},
  };
  for (const auto& c : cases) {
    // Each row creates a new window under a fresh index, so rows do not share a window.
    auto label = dispatcher.call("window_create", c.args);
    ASSERT_TRUE(label) << c.args << ": " << label.error();
    auto w = window(label->get<std::string>());
    EXPECT_EQ(w.params.page, c.page) << c.args;
    EXPECT_EQ(w.params.title, c.title) << c.args;
    EXPECT_EQ(w.params.width, c.width) << c.args;
    EXPECT_EQ(w.params.height, c.height) << c.args;
  }
}

TEST_F(WindowCommands, CascadeFollowsTheFocusedWindowAndIndex) {
  // other is added with the focus, so it replaces main as the anchor.
  app.add_window("other", true);
  {
    std::lock_guard lock(app.mutex());
    app.windows["other"].position = WindowPosition{1000, 2000};
  }
  // Index 7 gives an offset of 224, so the expected position is {1000 + 224, 2000 + 224}.
  state->next_window_index = 7;
  auto seven = dispatcher.call("window_create");
  ASSERT_TRUE(seven);
  EXPECT_EQ(window(*seven).params.position, (WindowPosition{1224, 2224}));
  EXPECT_THAT(seven->get<std::string>(), ::testing::StartsWith("tessaryn-win-7-"));

  // The new window took the focus, and it has a position: it anchors the next one.
  auto eight = dispatcher.call("window_create");
  ASSERT_TRUE(eight);
  // Index 8 wraps to an offset of 28, added to the new window's own position {1224, 2224}.
  EXPECT_EQ(window(*eight).params.position, (WindowPosition{1252, 2252}));
}

TEST_F(WindowCommands, CentredWithoutAnchorOrPosition) {
  // With main gone there is no window to anchor on, so the position is left empty.
  app.remove_window("main");
  auto a = dispatcher.call("window_create");
  ASSERT_TRUE(a);
  EXPECT_EQ(window(*a).params.position, std::nullopt);

  // A focused anchor whose position cannot be read also centres.
  app.add_window("main", false);
  // z-focused holds the focus but was added without a position, so the anchor's position cannot be
  // read and none is set.
  app.add_window("z-focused", true);
  auto b = dispatcher.call("window_create");
  ASSERT_TRUE(b);
  EXPECT_EQ(window(*b).params.position, std::nullopt);
}

TEST_F(WindowCommands, FailuresReportTheHostTextAndStillConsumeTheIndex) {
  // The created error is this host text after a fixed prefix.
  app.fail_create = "display is gone";
  auto r = dispatcher.call("window_create", {{"title", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create Tessaryn window: display is gone");
  // The index is taken before the host fails, so the failed create still moves the counter from 1
  // to 2 and the next label uses 2.
  EXPECT_EQ(state->next_window_index.load(), 2u);
  auto next = dispatcher.call("window_create");
  ASSERT_TRUE(next);
  EXPECT_THAT(next->get<std::string>(), ::testing::StartsWith("tessaryn-win-2-"));
}

TEST_F(WindowCommands, BadArgumentsRunNothing) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Each message names the command and the key, then quotes the type mismatch. A missing required
  // key has its own wording.
  const std::vector<Case> cases = {
      {"window_create",
       {{"width", "wide"}},
       "invalid args `width` for command `window_create`: invalid type: string \"wide\", "
       "expected f64"},
      {"window_create",
       {{"uri", 5}},
       "invalid args `uri` for command `window_create`: invalid type: integer `5`, expected a "
       "string"},
      {"window_set_title", Json::object(), "command window_set_title missing required key title"},
      {"window_set_title",
       {{"title", "x"}, {"label", true}},
       "invalid args `label` for command `window_set_title`: invalid type: boolean `true`, "
       "expected a string"},
  };
  for (const auto& c : cases) {
    auto r = dispatcher.call(c.command, c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), c.error);
  }
  // Nothing ran: no index was consumed and main's title is untouched.
  EXPECT_EQ(state->next_window_index.load(), 1u);
  EXPECT_EQ(window("main").title, "");

  // As the expected error shows, this invocation reaches window_create as a bytes payload, which
  // is refused before anything runs.
  Invocation bytes{"window_create", std::nullopt, "main"};
  std::promise<Result<Json>> p;
  // dispatch answers through a callback, and the promise carries that result back to the test
  // thread.
  dispatcher.dispatch(bytes, [&](Result<Json> r) { p.set_value(std::move(r)); });
  auto r = p.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "command window_create expected a value for key uri but the IPC call used a bytes "
            "payload");
  EXPECT_EQ(state->next_window_index.load(), 1u);
}

// Labels are sorted by raw bytes. Z (0x5A) comes before m (0x6D), and win-10 comes before win-2
// because '1' < '2'.
TEST_F(WindowCommands, ListLabelsSortedByBytes) {
  app.add_window("tessaryn-win-2-aaaaaaaa");
  app.add_window("tessaryn-win-10-bbbbbbbb");
  app.add_window("Zed");
  auto r = dispatcher.call("window_list_labels");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json({"Zed", "main", "tessaryn-win-10-bbbbbbbb", "tessaryn-win-2-aaaaaaaa"}));
}

TEST_F(WindowCommands, SetTitle) {
  // Unlike create, set_title keeps the text exactly, spaces included, and returns true when the
  // window exists.
  auto r = dispatcher.call("window_set_title", {{"title", "  Inbox  "}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, true);
  EXPECT_EQ(window("main").title, "  Inbox  ");  // exactly as passed

  app.add_window("w2");
  // An empty title is accepted. value_or(false) makes an error fail the check just as a false
  // result would.
  r = dispatcher.call("window_set_title", {{"label", "w2"}, {"title", ""}});
  EXPECT_EQ(r.value_or(false), true);
  // An unknown label gives a successful false, not an error. value_or(true) makes an error fail
  // here.
  r = dispatcher.call("window_set_title", {{"label", "nope"}, {"title", "x"}});
  EXPECT_EQ(r.value_or(true), false);

  app.remove_window("main");
  // Without a label the command targets main, so with main removed it answers false.
  r = dispatcher.call("window_set_title", {{"title", "x"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, false);
}

TEST_F(WindowCommands, ConcurrentCreatesGetDistinctIndices) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::mutex m;
  std::set<std::string> labels;
  for (int i = 0; i < kThreads; ++i) {
    // An ASSERT failure inside the lambda returns only from that thread, and the lost label then
    // shows as a smaller set.
    threads.emplace_back([&] {
      auto r = dispatcher.call("window_create");
      ASSERT_TRUE(r);
      std::lock_guard lock(m);
      labels.insert(r->get<std::string>());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(labels.size(), size_t{kThreads});
  std::set<std::string> indices;
  // Cutting at the last hyphen drops the random suffix, so tessaryn-win-3-9f1c2a7b becomes
  // tessaryn-win-3 and the set counts distinct indices.
  for (const auto& l : labels) indices.insert(l.substr(0, l.rfind('-')));
  EXPECT_EQ(indices.size(), size_t{kThreads});
  // Eight creates from a start of 1 leave the counter at 9.
  EXPECT_EQ(state->next_window_index.load(), uint64_t{kThreads} + 1);
}

// The one check every window passes before the host builds it, whichever path asked.
TEST(WindowSpecCheck, Table) {
  // Each case starts from the defaults with a valid label and page, then applies one change.
  auto plan = [](auto change) {
    WindowSpec s;  // the window defaults
    s.label = "tessaryn-win-1-0a1b2c3d";
    s.page = "index.html?uri=%2Fa&window=secondary";
    change(s);
    return s;
  };
  // Each pair holds the word expected in the error, or ok. Pages fail when they are absolute,
  // protocol-relative, use a scheme such as javascript:, or are backslash host paths. Labels fail
  // when empty, spaced or non-ASCII. A width of 800 against the default minimum of 900 fails as
  // minimum.
  const std::pair<const char*, WindowSpec> cases[] = {
      {"ok", plan([](WindowSpec&) {})},
      {"ok", plan([](WindowSpec& s) {
         s.label = "main";
         s.page = "index.html";
       })},
      {"ok", plan([](WindowSpec& s) {
         // Labels may hold slashes, colons and underscores, and pages may have subfolders and
         // fragments.
         s.label = "a/b:c_d";
         s.page = "sub/page.html#x";
       })},
      {"ok", plan([](WindowSpec& s) {
         // Sizes of 1 pass when the minimums are also 1, so the lower bound of 1 is inclusive.
         s.width = s.min_width = 1;
         s.height = s.min_height = 1;
       })},
      {"ok", plan([](WindowSpec& s) { s.width = s.height = kMaxWindowExtent; })},
      {"label", plan([](WindowSpec& s) { s.label = ""; })},
      {"label", plan([](WindowSpec& s) { s.label = "two words"; })},
      {"label", plan([](WindowSpec& s) { s.label = "caf\u00e9"; })},
      {"page", plan([](WindowSpec& s) { s.page = "https://example.com/"; })},
      {"page", plan([](WindowSpec& s) { s.page = "//example.com/x"; })},
      {"page", plan([](WindowSpec& s) { s.page = "javascript:1"; })},
      {"page", plan([](WindowSpec& s) { s.page = "\\\\host\\x"; })},
      {"sizes", plan([](WindowSpec& s) { s.width = kMaxWindowExtent + 1; })},
      {"sizes", plan([](WindowSpec& s) { s.height = 0; })},
      {"sizes", plan([](WindowSpec& s) { s.width = std::nan(""); })},
      {"sizes", plan([](WindowSpec& s) { s.min_height = -1; })},
      {"minimum", plan([](WindowSpec& s) { s.width = 800; })},
  };
  for (const auto& [want, s] : cases) {
    auto r = validate_window_spec(s);
    SCOPED_TRACE(s.label + " " + s.page);
    if (std::string_view(want) == "ok") {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      // ASSERT stops the case before error() is read on an unexpected success.
      ASSERT_FALSE(r.has_value()) << want;
      // The expected word is matched as a substring of the error text.
      EXPECT_NE(r.error().find(want), std::string::npos) << r.error();
    }
  }
  // The defaults every path starts from.
  const WindowSpec defaults;
  EXPECT_EQ(defaults.title, "Tessaryn");
  EXPECT_EQ(defaults.width, 1400);
  EXPECT_EQ(defaults.height, 900);
  EXPECT_EQ(defaults.min_width, 900);
  EXPECT_EQ(defaults.min_height, 600);
}

}  // namespace
}  // namespace tessaryn
