// Host plug-ins under Xvfb, driven in-process: the native file chooser answered from
// its response (the page keeps talking to the host while it is open), the ACL derived
// from the command table, the colour scheme mirrored into the engine, files dragged in
// from another X client, and showing a file in the file manager (or its folder).
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/tasks.h"
#include "host/host.h"
#include "host/host_commands.h"
#include "private_dbus.h"
#include "test_host.h"
// Last: these bring Xlib and its short macro names.
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include "xdnd_source.h"

namespace tessaryn {
namespace {
namespace fs = std::filesystem;

// Only the page's report is gathered in these tests.
struct PageRun {
  std::optional<Json> report;
};

class PluginGuiTest : public ::testing::Test {
 protected:
  // A memory GSettings backend gives each run default settings and keeps the colour test's write
  // out of real ones. With the portal variable unset, GTK shows its own chooser dialog, which
  // open_chooser can find.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test-env)";
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::unsetenv("GTK_USE_PORTAL");
    std::string tmpl = (fs::temp_directory_path() / "tessaryn-plugins-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tmpl's buffer in place and returns that buffer.
    dir = ::mkdtemp(tmpl.data());
  }
  // The error_code overload keeps a failed removal from throwing during teardown.
  void TearDown() override {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // Serves `html` as index.html and runs until the page reports (or the time-out, or
  // `host` is told to quit); `tick` runs on the main thread every 100 ms while the page
  // works.
  PageRun run_page(const std::string& html, std::function<void()> tick = {},
                   std::vector<CommandRow> extra = {}) {
    // Same life cycle as the other suite's run_page, with an added 100 ms ticker that lets a test
    // act on the main thread while the page runs.
    PageRun run;
    TaskRuntime runtime(2);
    Dispatcher dispatcher(runtime);
    Host* host_ptr = nullptr;
    dispatcher.add(std::move(extra));
    dispatcher.add(report_row(run.report, host_ptr));
    HostOptions options = page_host_options(html);
    options.main_window.width = 900;
    options.main_window.height = 600;
    options.content_security_policy =
        "default-src 'self' tessaryn:; script-src 'self' 'unsafe-inline'";
    // All host commands the table grants. The last test here checks that this is every row but
    // host_dialog_ask.
    options.granted_host_commands = granted_host_commands();
    auto host = Host::create(std::move(options), dispatcher);
    EXPECT_TRUE(host.has_value()) << (host ? "" : host.error());
    if (!host) return run;
    host_ptr = host->get();
    // Published for the duration of the run so a tick can quit the host. Reset to null before the
    // host goes away.
    this->host = host_ptr;
    // tick lives in this frame for the whole run, and the ticker is removed before returning, so
    // the pointer handed to GLib never outlives it.
    auto* tick_fn = &tick;
    guint ticker = g_timeout_add(
        100,
        +[](gpointer p) -> gboolean {
          auto* fn = static_cast<std::function<void()>*>(p);
          if (*fn) (*fn)();
          // Keeps the ticker firing until run_page removes it.
          return G_SOURCE_CONTINUE;
        },
        tick_fn);
    guint timer = quit_after(*host_ptr, std::chrono::seconds(40));
    (*host)->run({}, [](const RunEvent&) {});
    // Both sources are removed before the host and tick go away.
    g_source_remove(timer);
    g_source_remove(ticker);
    this->host = nullptr;
    host->reset();
    return run;
  }

  fs::path dir;
  Host* host = nullptr;  // while run_page runs
};

const char* kReport = R"(
<script>
const ipc = window.__TESSARYN_IPC__;
const report = (value) => ipc.invoke('report', { value });
const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
</script>)";

// The file chooser on screen, if any.
GtkFileChooser* open_chooser() {
  // gtk_window_list_toplevels returns a list the caller must free with g_list_free. If several
  // choosers are visible, the last one in the list is returned.
  GList* all = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_FILE_CHOOSER(l->data);
    }
  }
  g_list_free(all);
  return found;
}

// The page opens four choosers in turn. The tick plays the user, and the page keeps calling the
// host while the first chooser is open.
TEST_F(PluginGuiTest, FileChoosersAnswerFromTheirResponseWhileThePageGoesOn) {
  for (const char* name : {"a.txt", "b.txt", "c.png"}) std::ofstream(dir / name) << "x";
  fs::create_directories(dir / "sub");

  // The test plays the user: each chooser, told apart by its title, gets its answer
  // once its folder has loaded and the selection has taken.
  std::string save_name;
  // Called every 100 ms. Each call looks at the visible chooser, if any, and answers only when its
  // state is ready, otherwise waiting for a later tick.
  auto user = [&] {
    GtkFileChooser* chooser = open_chooser();
    if (!chooser) return;
    const std::string title = gtk_window_get_title(GTK_WINDOW(chooser));
    // Counts the selected filenames, freeing the list and each name, which the chooser hands to
    // the caller.
    auto selected = [&] {
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      const guint n = g_slist_length(files);
      g_slist_free_full(files, g_free);
      return n;
    };
    if (title == "Pick") {
      // Select all that the "Text" filter shows: the two .txt files, not the picture.
      gtk_file_chooser_select_all(chooser);
      // Exactly 2 means the Text filter applied and both .txt files are selected. Before the
      // folder loads the count differs and the next tick retries.
      if (selected() == 2) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    } else if (title == "Cancel me") {
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    } else if (title == "Save") {
      // Records the name the save dialog proposed from defaultPath, expected to be "report.csv".
      gchar* current = gtk_file_chooser_get_current_name(chooser);
      save_name = current ? current : "";
      g_free(current);
      // One selected file means the dialog has settled on its proposed name.
      if (selected() == 1) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    } else if (title == "Folder") {
      // Until the folder has loaded, a folder chooser's selection is the folder it shows:
      // answer only once "sub" itself is selected.
      gtk_file_chooser_select_filename(chooser, (dir / "sub").c_str());
      gchar* chosen = gtk_file_chooser_get_filename(chooser);
      // A null filename counts as not on sub, so the tick tries again.
      const bool on_sub = chosen && (dir / "sub").string() == chosen;
      g_free(chosen);
      if (on_sub) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    }
  };
  const std::string d = dir.string();
  auto run = run_page(std::string(kReport) + R"(<script>
const dir = )" + dump_json(d) +
                          R"(;
(async () => {
  const r = {};
  const opening = ipc.invoke('host_dialog_open', { title: 'Pick', multiple: true, defaultPath: dir,
    filters: [{ name: 'Text', extensions: ['txt'] }] });
  // The host keeps answering while the chooser is open.
  r.infoWhileOpen = await ipc.invoke('host_app_get_info');
  r.open = await opening;
  r.cancelled = await outcome(ipc.invoke('host_dialog_open', { title: 'Cancel me', defaultPath: dir }));
  r.save = await ipc.invoke('host_dialog_save', { title: 'Save', defaultPath: dir + '/report.csv' });
  r.folder = await ipc.invoke('host_dialog_open', { title: 'Folder', directory: true, defaultPath: dir });
  r.badFilters = await outcome(ipc.invoke('host_dialog_open', { filters: 'txt' }));
  r.message = await outcome(ipc.invoke('host_dialog_message', { kind: 'warning', title: 'Careful', message: 'Disk almost full' }));
  r.badKind = await outcome(ipc.invoke('host_dialog_message', { kind: 'question', message: 'x' }));
  r.ask = await outcome(ipc.invoke('host_dialog_ask', { message: 'Sure?' }));
  await report(r);
})();
</script>)",
                      user);
  ASSERT_TRUE(run.report) << "page never reported";
  const Json& r = *run.report;
  // The host answered host_app_get_info while the chooser was still open.
  EXPECT_EQ(r["infoWhileOpen"]["name"], "Tessaryn");
  // Only the two .txt files, in the order the chooser gives them.
  EXPECT_EQ(r["open"], (Json{(dir / "a.txt").string(), (dir / "b.txt").string()}));
  // A cancelled open resolves with null rather than rejecting.
  EXPECT_EQ(r["cancelled"]["ok"], nullptr);
  EXPECT_EQ(save_name, "report.csv");
  EXPECT_EQ(r["save"], (dir / "report.csv").string());
  // A directory open gives a list of one path.
  EXPECT_EQ(r["folder"], Json{(dir / "sub").string()});
  EXPECT_TRUE(r["badFilters"].contains("err")) << r["badFilters"];
  EXPECT_EQ(r["message"]["ok"], nullptr);
  EXPECT_TRUE(r["badKind"].contains("err"));
  // The ask dialog is the one host command not granted, so the ACL refuses it.
  EXPECT_EQ(r["ask"]["err"], "Command host_dialog_ask not allowed by ACL");
}

TEST_F(PluginGuiTest, TheDesktopColourSchemeReachesPrefersColorScheme) {
  // No settings portal on the test bus: GNOME's key decides.
  std::vector<CommandRow> rows;
  rows.push_back(
      {"go_dark", CommandExec::MainThread, [](const Args&, const CallContext&) -> Result<Json> {
         // With the memory backend from SetUp, this write changes the key for this process only.
         GSettings* s = g_settings_new("org.gnome.desktop.interface");
         g_settings_set_string(s, "color-scheme", "prefer-dark");
         g_object_unref(s);
         return Json(nullptr);
       }});
  auto run = run_page(std::string(kReport) + R"(<script>
(async () => {
  const dark = () => matchMedia('(prefers-color-scheme: dark)').matches;
  const r = { first: dark() };
  await ipc.invoke('go_dark');
  for (let i = 0; i < 100 && !dark(); i++) await new Promise((res) => setTimeout(res, 50));
  r.afterDark = dark();
  await report(r);
})();
</script>)",
                      {}, rows);
  ASSERT_TRUE(run.report);
  // The default key does not prefer dark, so the media query starts false.
  EXPECT_EQ((*run.report)["first"], false);
  // Polled every 50 ms for up to 5 s until the engine picks up the change.
  EXPECT_EQ((*run.report)["afterDark"], true);
}

// The main window on screen: its web view, its X window and where the view's top-left
// corner is in root coordinates.
struct ViewOnScreen {
  // The web view found, null if none.
  WebKitWebView* view = nullptr;
  // The X id of the top-level window, which the drag source sends its events to.
  unsigned long xid = 0;
  int x = 0;
  int y = 0;
};

// Looks through mapped top-level bins for a web view among the children of their single child
// container. If several windows match, the last one wins.
ViewOnScreen find_view() {
  ViewOnScreen found;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* top = GTK_WIDGET(l->data);
    if (!gtk_widget_get_mapped(top) || !GTK_IS_BIN(top)) continue;
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(top));
    if (!box || !GTK_IS_CONTAINER(box)) continue;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* c = children; c; c = c->next) {
      if (!WEBKIT_IS_WEB_VIEW(c->data)) continue;
      found.view = WEBKIT_WEB_VIEW(c->data);
      int tx = 0, ty = 0, ox = 0, oy = 0;
      // The view's offset within its top-level window.
      gtk_widget_translate_coordinates(GTK_WIDGET(found.view), top, 0, 0, &tx, &ty);
      // Window origin plus the view offset gives the view's top-left in root coordinates, so a
      // drag at view point (100, 120) becomes root (x + 100, y + 120).
      gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
      found.x = ox + tx;
      found.y = oy + ty;
      found.xid = gdk_x11_window_get_xid(gtk_widget_get_window(top));
    }
    g_list_free(children);
  }
  g_list_free(all);
  return found;
}

TEST_F(PluginGuiTest, FilesDraggedInFromAnotherClientReachThePageAsEvents) {
  // XdndSource plays another X client dragging files onto the view.
  testing::XdndSource source;
  if (!source.ok()) GTEST_SKIP() << "cannot open a second connection to the display";
  const std::string d = dir.string();
  // Names with a space, a percent sign and non-ASCII characters, so the URI unescaping can be
  // checked.
  for (const char* name : {"a b%.txt", "naïve ✓.md", "plain.txt"}) std::ofstream(dir / name) << "x";
  fs::create_directories(dir / "sub");
  // The plain paths the page is expected to receive.
  const std::string a = d + "/a b%.txt", naive = d + "/naïve ✓.md", plain = d + "/plain.txt";
  // As a file manager writes them: escaped, CRLF-separated.
  const std::string two_files =
      "file://" + d + "/a%20b%25.txt\r\nfile://" + d + "/na%C3%AFve%20%E2%9C%93.md\r\n";
  // Mixes a comment line, a localhost file, an https link, a file on another host and a folder.
  // Only the local file URIs are expected to reach the page.
  const std::string mixed = "# dragged from a file manager\r\nfile://localhost" + d +
                            "/plain.txt\r\nhttps://example.com/page\r\nfile://" + d +
                            "/a%20b%25.txt\r\nfile://elsewhere.example" + d +
                            "/plain.txt\r\nfile://" + d + "/sub\r\n";
  // No file URIs at all: the page is expected to refuse the drop and get no event.
  const std::string links_only = "https://example.com/a\r\nmailto:someone@example.com\r\n";

  std::vector<Json> seen;
  // Counts page loads through "ready". It must stay at 1, since a drop must not navigate the view.
  int loads = 0;
  std::vector<CommandRow> rows;
  rows.push_back({"ready", CommandExec::MainThread, [&](const Args&, const CallContext&) {
                    ++loads;
                    return Result<Json>(Json(nullptr));
                  }});
  // Stores each event the page reports, in order, for the comparison with expected.
  rows.push_back({"seen", CommandExec::MainThread, [&](const Args& a, const CallContext&) {
                    seen.push_back(a.required<Json>("value").value_or(Json()));
                    return Result<Json>(Json(nullptr));
                  }});

  // The drag, step by step: each step runs on a tick until it answers true.
  ViewOnScreen v;
  // Moves the pointer to a point given relative to the view's top-left.
  auto at = [&](int x, int y) { source.position(v.x + x, v.y + y); };
  // The links flags start true, so the expected false values must come from the source's replies.
  bool drop_accepted = false, links_accepted = true, links_drop_accepted = true;
  std::string uri_after, stuck;
  int settle = 0;
  // The drag as a list of steps. Each step's function is called on a tick until it returns true.
  // Steps that act return true at once, and steps that wait check the source's counters and the
  // events seen.
  const std::vector<std::pair<const char*, std::function<bool()>>> script = {
      {"the page", [&] { return loads > 0 && (v = find_view()).view != nullptr; }},
      {"enter",
       [&] {
         // Enters over the window with two escaped file URIs and moves to view point (100, 120),
         // the position the first over event must carry.
         source.enter(v.xid, two_files);
         at(100, 120);
         return true;
       }},
      {"the first over", [&] { return source.heard().statuses >= 1 && seen.size() >= 1; }},
      {"move",
       [&] {
         at(140, 160);
         return true;
       }},
      {"the second over", [&] { return source.heard().statuses >= 2 && seen.size() >= 2; }},
      {"leave",
       [&] {
         source.leave();
         return true;
       }},
      {"the leave", [&] { return seen.size() >= 3; }},
      {"enter again",
       [&] {
         source.enter(v.xid, mixed);
         at(60, 70);
         return true;
       }},
      {"the over", [&] { return source.heard().statuses >= 1 && seen.size() >= 4; }},
      {"drop",
       [&] {
         source.drop();
         return true;
       }},
      {"the drop",
       [&] {
         // Read on every tick until the finished message arrives, so it holds the final answer.
         drop_accepted = source.heard().finished_accepted;
         return source.heard().finished >= 1 && seen.size() >= 5;
       }},
      {"enter with links",
       [&] {
         source.enter(v.xid, links_only);
         at(100, 120);
         return true;
       }},
      {"the list read", [&] { return source.heard().statuses >= 1 && source.heard().served >= 1; }},
      {"move over links",
       [&] {
         at(110, 130);
         return true;
       }},
      {"the refusal",
       [&] {
         // The reply to the last move over the links-only drag, expected to refuse.
         links_accepted = source.heard().last_accepted;
         return source.heard().statuses >= 2;
       }},
      {"drop links anyway",
       [&] {
         source.drop();
         return true;
       }},
      {"the links' end",
       [&] {
         links_drop_accepted = source.heard().finished_accepted;
         return source.heard().finished >= 1;
       }},
      {"stray events", [&] { return ++settle > 5; }},
      {"the address",
       [&] {
         // Read after the stray-event pause, to check the view never navigated to a dropped file.
         uri_after = webkit_web_view_get_uri(v.view);
         return true;
       }},
  };
  size_t step = 0;
  int waited = 0;
  // Runs every 100 ms: pumps the second X connection, runs the current step, and gives up after
  // 100 ticks, about 10 s, on one step, recording its name.
  auto tick = [&] {
    source.pump();
    if (step < script.size() && script[step].second()) {
      ++step;
      waited = 0;
    } else if (step < script.size() && ++waited > 100) {
      stuck = script[step].first;
      step = script.size();
    }
    // host is non-null only inside run_page. Quitting ends the run, since this page never reports.
    if (step == script.size() && host) host->quit();
  };
  run_page(R"(<script>
const ipc = window.__TESSARYN_IPC__;
for (const type of ['tessaryn:file-drag-over', 'tessaryn:file-drop', 'tessaryn:file-drag-leave']) {
  window.addEventListener(type, (e) =>
    ipc.invoke('seen', { value: { type, detail: e.detail, href: location.href } }));
}
ipc.invoke('ready');
</script>)",
           tick, rows);
  EXPECT_EQ(stuck, "") << "the drag stopped waiting for this";
  const Json first_two = Json{a, naive};
  const Json kept = Json{plain, a, d + "/sub"};  // the link and the other host's file left out
  // Builds the event the page should report. A null paths leaves the key out, as in the leave
  // event.
  auto event = [](const char* type, Json paths, int x, int y) {
    Json detail = {{"position", {{"x", x}, {"y", y}}}};
    if (!paths.is_null()) detail["paths"] = std::move(paths);
    return Json{{"type", type}, {"detail", detail}, {"href", "tessaryn://localhost/index.html"}};
  };
  // The leave event keeps the last position, (140, 160). The mixed drag's over and drop both carry
  // (60, 70).
  const std::vector<Json> expected = {
      event("tessaryn:file-drag-over", first_two, 100, 120),
      event("tessaryn:file-drag-over", first_two, 140, 160),
      event("tessaryn:file-drag-leave", nullptr, 140, 160),
      event("tessaryn:file-drag-over", kept, 60, 70),
      event("tessaryn:file-drop", kept, 60, 70),
  };
  EXPECT_EQ(seen, expected);  // and nothing for the drag of links only
  EXPECT_TRUE(drop_accepted);
  EXPECT_FALSE(links_accepted);
  EXPECT_FALSE(links_drop_accepted);
  // The view never navigated to a dropped file: same address, loaded once.
  EXPECT_EQ(uri_after, "tessaryn://localhost/index.html");
  // The page loaded once, so no drop made the view navigate.
  EXPECT_EQ(loads, 1);
}

// Stands in for the desktop's file manager on a bus: owns org.freedesktop.FileManager1
// and records each ShowItems call.
class FileManagerStandIn {
 public:
  // Connects to the given bus address as a message-bus client, exports the ShowItems method, then
  // asks for the name. owns_name is true only if the bus made this connection the primary owner.
  explicit FileManagerStandIn(const std::string& address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' "
        "direction='in'/></method></interface></node>",
        nullptr);
    // Only the method-call handler is set; there are no properties.
    static const GDBusInterfaceVTable vtable = {&FileManagerStandIn::on_call, nullptr, nullptr, {}};
    // this is the user data for each call, so the object must outlive the connection, which the
    // destructor closes.
    g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1",
                                      node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // Flags 0: no replacement and no queueing.
    owned_ = name_call("RequestName", g_variant_new("(su)", kName, 0u));
  }
  ~FileManagerStandIn() {
    if (!connection_) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  bool owns_name() const { return owned_; }
  // Giving up the name leaves no file manager on the bus for later calls.
  void release() { name_call("ReleaseName", g_variant_new("(s)", kName)); }

  struct Call {
    std::vector<std::string> uris;
    std::string startup;
  };
  std::vector<Call> calls;

 private:
  static constexpr const char* kName = "org.freedesktop.FileManager1";

  // Both calls reply with one code. 1 means primary owner for RequestName and released for
  // ReleaseName. A failed call or any other code gives false.
  bool name_call(const char* method, GVariant* args) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        method, args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return false;
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    return code == 1;  // primary owner, or released
  }

  // ShowItems arguments are copied into a Call. ^as gives an owned string array freed with
  // g_strfreev, and &s a borrowed string copied at once. Every method gets an empty reply.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FileManagerStandIn*>(data);
    if (g_strcmp0(method, "ShowItems") == 0) {
      gchar** uris = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(^as&s)", &uris, &startup);
      Call call{{}, startup};
      for (gchar** u = uris; u && *u; ++u) call.uris.emplace_back(*u);
      g_strfreev(uris);
      self->calls.push_back(std::move(call));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GDBusConnection* connection_ = nullptr;
  bool owned_ = false;
};

TEST_F(PluginGuiTest, RevealAsksTheFileManagerElseOpensTheFolder) {
  std::string why;
  // When no private bus can be started, why holds the reason and the test is skipped.
  auto bus = testing::PrivateBus::start(&why);
  if (!bus) GTEST_SKIP() << why;
  // The host's session bus: this test process has not connected to one yet.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  // Must own the name before the page runs, or the first reveal would fall back to the folder.
  FileManagerStandIn manager(bus->address());
  ASSERT_TRUE(manager.owns_name());

  // The desktop opener, for the folder fallback: records what it was asked to open.
  fs::create_directories(dir / "bin");
  const fs::path opened = dir / "opened.txt";
  {
    std::ofstream script(dir / "bin" / "xdg-open");
    // The fake opener appends its arguments as one line, so each fallback call adds one line to
    // opened.txt.
    script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened.string() << "'\n";
  }
  // owner_all includes execute, so the script can run from PATH.
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  // When PATH is unset, a common default is used and later restored.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);

  const std::string d = dir.string();
  fs::create_directories(dir / "a folder");
  std::ofstream(dir / "a folder" / "naïve 1%.txt") << "x";
  std::vector<CommandRow> rows;
  // Releases the file manager's name in the middle of the page, so the reveals after it take the
  // folder fallback.
  rows.push_back({"file_manager_quits", CommandExec::MainThread,
                  [&](const Args&, const CallContext&) -> Result<Json> {
                    manager.release();
                    return Json(nullptr);
                  }});
  auto run = run_page(std::string(kReport) + R"(<script>
const dir = )" + dump_json(d) +
                          R"(;
const reveal = (args) => outcome(ipc.invoke('host_opener_reveal_path', args));
(async () => {
  const r = {};
  r.shown = await reveal({ path: dir + '/a folder/naïve 1%.txt' });
  await ipc.invoke('file_manager_quits');
  r.file = await reveal({ path: dir + '/a folder/naïve 1%.txt' });
  r.folder = await reveal({ path: dir + '/a folder' });
  r.relative = await reveal({ path: 'a folder' });
  r.missing = await reveal({ path: dir + '/nothing here' });
  r.noPath = await reveal({});
  await report(r);
})();
</script>)",
                      {}, rows);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(run.report) << "page never reported";
  const Json& r = *run.report;
  EXPECT_EQ(r["shown"], (Json{{"ok", nullptr}}));
  // Only the first reveal, made while the name was owned, reaches the file manager.
  ASSERT_EQ(manager.calls.size(), 1u);
  // The file URI is percent-escaped: the space as %20, the percent sign as %25 and the non-ASCII
  // letter as its UTF-8 bytes.
  EXPECT_EQ(manager.calls[0].uris,
            std::vector<std::string>{"file://" + d + "/a%20folder/na%C3%AFve%201%25.txt"});
  EXPECT_EQ(manager.calls[0].startup, "");

  // Without a file manager: the folder that holds the item is opened.
  EXPECT_EQ(r["file"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(r["folder"], (Json{{"ok", nullptr}}));
  // The opener runs detached: the two may finish in either order.
  std::multiset<std::string> folders;
  // Polls for up to 5 s, re-reading the whole file each time, until both fallback lines are there.
  for (int i = 0; i < 100 && folders.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(opened);
    folders.clear();
    for (std::string line; std::getline(in, line);) folders.insert(line);
  }
  // Revealing the file opens its folder, and revealing the folder opens the folder that holds it.
  EXPECT_EQ(folders, (std::multiset<std::string>{d + "/a folder", d}));

  // A relative path is reported missing, with the path as given.
  EXPECT_EQ(r["relative"]["err"], "No such file or folder: a folder");
  EXPECT_EQ(r["missing"]["err"], "No such file or folder: " + d + "/nothing here");
  EXPECT_TRUE(r["noPath"].contains("err")) << r["noPath"];
}

// Checks the built-in command table: unique "host_" names, everything granted except the ask
// dialog, and lookup returning the row itself.
TEST(HostCommandTable, GrantsEverythingButTheAskDialog) {
  std::set<std::string> names;
  for (const auto& row : host_command_table()) {
    EXPECT_TRUE(row.name.starts_with("host_")) << row.name;
    EXPECT_TRUE(names.insert(std::string(row.name)).second) << "listed twice: " << row.name;
    EXPECT_EQ(row.granted, row.name != "host_dialog_ask") << row.name;
    // A granted row answers through its handler; the refused one has none to reach.
    EXPECT_EQ(row.handler != nullptr, row.granted) << row.name;
    EXPECT_EQ(find_host_command(row.name), &row) << row.name;
  }
  // Lookup is case-sensitive and needs the full name: a different case or a bare prefix finds
  // nothing.
  EXPECT_EQ(find_host_command("Host_window_close"), nullptr);
  EXPECT_EQ(find_host_command("host_window"), nullptr);
  // One row, host_dialog_ask, is left out of the granted list.
  EXPECT_EQ(granted_host_commands().size(), names.size() - 1);
}

}  // namespace
}  // namespace tessaryn
