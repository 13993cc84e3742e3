// Host plug-ins under Xvfb, driven in-process: the native file chooser answered from
// its response (the page keeps talking to the host while it is open), the ACL derived
// from the command table, and the colour scheme mirrored into the engine.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/tasks.h"
#include "host/host.h"
#include "host/host_commands.h"

namespace tessaryn {
namespace {
namespace fs = std::filesystem;

struct PageRun {
  std::optional<Json> report;
};

class PluginGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (scripts/test-env)";
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::unsetenv("GTK_USE_PORTAL");
    std::string tmpl = (fs::temp_directory_path() / "tessaryn-plugins-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // Serves `html` as index.html and runs until the page reports (or the time-out);
  // `tick` runs on the main thread every 100 ms while the page works.
  PageRun run_page(const std::string& html, std::function<void()> tick = {},
                   std::vector<CommandRow> extra = {}) {
    PageRun run;
    TaskRuntime runtime(2);
    Dispatcher dispatcher(runtime);
    Host* host_ptr = nullptr;
    dispatcher.add(std::move(extra));
    dispatcher.add(CommandRow{"report", CommandExec::MainThread,
                              [&](const Args& a, const CallContext&) -> Result<Json> {
                                run.report = a.required<Json>("value").value_or(Json());
                                host_ptr->quit();
                                return Json(true);
                              }});
    HostOptions options;
    options.product_name = "Tessaryn";
    options.version = "0.0.0";
    options.identifier = "com.tessaryn.app";
    options.main_window.label = "main";
    options.main_window.page = "index.html";
    options.main_window.title = "Tessaryn";
    options.main_window.width = 900;
    options.main_window.height = 600;
    options.content_security_policy =
        "default-src 'self' tessaryn:; script-src 'self' 'unsafe-inline'";
    options.granted_host_commands = granted_host_commands();
    options.assets = [html](std::string_view path) -> std::optional<HostAsset> {
      if (path == "index.html") return HostAsset{html, "text/html; charset=utf-8"};
      return std::nullopt;
    };
    auto host = Host::create(std::move(options), dispatcher);
    EXPECT_TRUE(host.has_value()) << (host ? "" : host.error());
    if (!host) return run;
    host_ptr = host->get();
    auto* tick_fn = &tick;
    guint ticker = g_timeout_add(
        100,
        +[](gpointer p) -> gboolean {
          auto* fn = static_cast<std::function<void()>*>(p);
          if (*fn) (*fn)();
          return G_SOURCE_CONTINUE;
        },
        tick_fn);
    guint timer = g_timeout_add_seconds(
        40,
        +[](gpointer h) -> gboolean {
          static_cast<Host*>(h)->quit();
          return G_SOURCE_REMOVE;
        },
        host_ptr);
    (*host)->run({}, [](const RunEvent&) {});
    g_source_remove(timer);
    g_source_remove(ticker);
    host->reset();
    return run;
  }

  fs::path dir;
};

const char* kReport = R"(
<script>
const ipc = window.__TESSARYN_IPC__;
const report = (value) => ipc.invoke('report', { value });
const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
</script>)";

// The file chooser on screen, if any.
GtkFileChooser* open_chooser() {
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

TEST_F(PluginGuiTest, FileChoosersAnswerFromTheirResponseWhileThePageGoesOn) {
  for (const char* name : {"a.txt", "b.txt", "c.png"}) std::ofstream(dir / name) << "x";
  fs::create_directories(dir / "sub");

  // The test plays the user: each chooser, told apart by its title, gets its answer
  // once its folder has loaded and the selection has taken.
  std::string save_name;
  auto user = [&] {
    GtkFileChooser* chooser = open_chooser();
    if (!chooser) return;
    const std::string title = gtk_window_get_title(GTK_WINDOW(chooser));
    auto selected = [&] {
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      const guint n = g_slist_length(files);
      g_slist_free_full(files, g_free);
      return n;
    };
    if (title == "Pick") {
      // Select all that the "Text" filter shows: the two .txt files, not the picture.
      gtk_file_chooser_select_all(chooser);
      if (selected() == 2) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    } else if (title == "Cancel me") {
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    } else if (title == "Save") {
      gchar* current = gtk_file_chooser_get_current_name(chooser);
      save_name = current ? current : "";
      g_free(current);
      if (selected() == 1) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    } else if (title == "Folder") {
      gtk_file_chooser_select_filename(chooser, (dir / "sub").c_str());
      if (selected() == 1) gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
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
  EXPECT_EQ(r["infoWhileOpen"]["name"], "Tessaryn");
  EXPECT_EQ(r["open"], (Json{(dir / "a.txt").string(), (dir / "b.txt").string()}));
  EXPECT_EQ(r["cancelled"]["ok"], nullptr);
  EXPECT_EQ(save_name, "report.csv");
  EXPECT_EQ(r["save"], (dir / "report.csv").string());
  EXPECT_EQ(r["folder"], Json{(dir / "sub").string()});
  EXPECT_TRUE(r["badFilters"].contains("err")) << r["badFilters"];
  EXPECT_EQ(r["message"]["ok"], nullptr);
  EXPECT_TRUE(r["badKind"].contains("err"));
  EXPECT_EQ(r["ask"]["err"], "Command host_dialog_ask not allowed by ACL");
}

TEST_F(PluginGuiTest, TheDesktopColourSchemeReachesPrefersColorScheme) {
  // No settings portal on the test bus: GNOME's key decides.
  std::vector<CommandRow> rows;
  rows.push_back(
      {"go_dark", CommandExec::MainThread, [](const Args&, const CallContext&) -> Result<Json> {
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
  EXPECT_EQ((*run.report)["first"], false);
  EXPECT_EQ((*run.report)["afterDark"], true);
}

TEST(HostCommandTable, GrantsEverythingButTheAskDialog) {
  std::set<std::string> names;
  for (const auto& row : host_command_table()) {
    EXPECT_TRUE(row.name.starts_with("host_")) << row.name;
    EXPECT_TRUE(names.insert(std::string(row.name)).second) << "listed twice: " << row.name;
    EXPECT_EQ(row.granted, row.name != "host_dialog_ask") << row.name;
  }
  EXPECT_EQ(granted_host_commands().size(), names.size() - 1);
}

}  // namespace
}  // namespace tessaryn
