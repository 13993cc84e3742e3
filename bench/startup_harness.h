// The start-up benchmarks' harness (run them with scripts/test-env): the host and a bare
// GTK + WebKit window, each in a fresh child process, alternated for `rounds`. The parent
// takes the time before starting a child; the child prints the time its page reported a
// rendered frame (the page calls "bench_rendered" through the IPC global, or the bare
// window's "rendered" message handler), then, once the page has settled, the resident
// memory of itself and its web and network processes.
#pragma once

#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/tasks.h"
#include "host/assets.h"
#include "host/host.h"
#include "lib/config.h"

namespace tessaryn::bench {

struct StartupBench {
  AssetLoader assets;     // served under tessaryn://localhost/ to both children
  std::string bare_page;  // what the bare window loads
  int default_rounds = 5;
  const char* frame_label;  // "exec to first render"
  const char* app_name;     // the host's column
  const char* bare_name;    // the bare window's column
  const char* target_note = "";
};

// An embedded asset; the entry page also loads "bench-probe.js" (which the benchmark
// serves) after its own scripts, as the page's policy allows no inline script.
inline std::optional<HostAsset> embedded_asset_with_probe(std::string_view path) {
  auto a = load_asset(path.empty() ? "index.html" : path);
  if (!a) return std::nullopt;
  if (path == "index.html" || path.empty()) {
    auto pos = a->body.rfind("</body>");
    a->body.insert(pos == std::string::npos ? a->body.size() : pos,
                   "<script src=\"./bench-probe.js\"></script>");
  }
  return HostAsset{std::move(a->body), std::move(a->mime)};
}

// The benchmark this process runs (the children's callbacks reach it here).
inline const StartupBench* g_bench = nullptr;

inline int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Resident memory (kB) of this process and every descendant.
inline long tree_rss_kb() {
  std::vector<std::pair<pid_t, pid_t>> procs;  // pid, ppid
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    procs.emplace_back(pid, ppid);
  }
  closedir(d);
  std::vector<pid_t> tree{getpid()};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (auto [pid, ppid] : procs) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  long total = 0;
  for (pid_t pid : tree) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "VmRSS:") {
        long kb;
        status >> kb;
        total += kb;
        break;
      }
    }
  }
  return total;
}

inline void report() {
  std::printf("rendered %lld\n", static_cast<long long>(now_us()));
  std::fflush(stdout);
  g_timeout_add(
      1500,
      +[](gpointer) -> gboolean {
        std::printf("rss %ld\n", tree_rss_kb());
        std::fflush(stdout);
        _exit(0);
      },
      nullptr);
}

inline int child_app() {
  TaskRuntime runtime;
  Dispatcher dispatcher(runtime);
  dispatcher.add({"bench_rendered", CommandExec::MainThread,
                  [](const Args&, const CallContext&) -> Result<Json> {
                    report();
                    return Json(nullptr);
                  }});
  HostOptions o = host_options(app_config(), false);
  o.web_data_dir.reset();  // a private session: no state from earlier rounds
  o.assets = g_bench->assets;
  auto host = Host::create(std::move(o), dispatcher);
  if (!host) return 1;
  (*host)->run({}, {});
  return 0;
}

inline int child_bare() {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* ctx =
      webkit_web_context_new_with_website_data_manager(webkit_website_data_manager_new_ephemeral());
  webkit_web_context_register_uri_scheme(
      ctx, "tessaryn",
      +[](WebKitURISchemeRequest* req, gpointer) {
        std::string uri = webkit_uri_scheme_request_get_uri(req);
        std::string path = uri.substr(std::string("tessaryn://localhost/").size());
        path = path.substr(0, path.find_first_of("?#"));
        auto a = g_bench->assets(path);
        if (!a) {
          GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
          webkit_uri_scheme_request_finish_error(req, err);
          g_error_free(err);
          return;
        }
        auto* body = new std::string(std::move(a->body));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), +[](gpointer p) { delete static_cast<std::string*>(p); },
            body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* resp =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_content_type(resp, a->mime.c_str());
        SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(h, "Content-Type", a->mime.c_str());
        webkit_uri_scheme_response_set_http_headers(resp, h);
        webkit_uri_scheme_request_finish_with_response(req, resp);
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(bytes);
      },
      nullptr, nullptr);
  auto* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, "tessaryn");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "tessaryn");
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "rendered");
  g_signal_connect(ucm, "script-message-received::rendered",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer) { report(); }),
                   nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1400, 900);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view),
                           ("tessaryn://localhost/" + g_bench->bare_page).c_str());
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

struct Sample {
  double ms;
  long rss_kb;
};

inline std::optional<Sample> measure(const char* self, const char* mode) {
  const int64_t start = now_us();
  auto out = run_process({.argv = {self, "--child", mode}, .timeout = std::chrono::seconds(60)});
  if (!out || out->exit_code != 0) return std::nullopt;
  long long rendered = 0;
  long rss = 0;
  std::istringstream in(out->out);
  std::string key;
  while (in >> key) {
    if (key == "rendered") in >> rendered;
    if (key == "rss") in >> rss;
  }
  if (rendered == 0) return std::nullopt;
  return Sample{static_cast<double>(rendered - start) / 1000.0, rss};
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline int run_startup_bench(int argc, char** argv, const StartupBench& bench) {
  g_bench = &bench;
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  if (argc > 2 && std::string(argv[1]) == "--child") {
    return std::string(argv[2]) == "app" ? child_app() : child_bare();
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : bench.default_rounds;
  std::vector<double> app_ms, bare_ms, app_rss, bare_rss;
  for (int i = 0; i < rounds; ++i) {
    // Alternate so drift on a shared machine hits both alike.
    for (const char* mode : {"bare", "app"}) {
      auto s = measure(argv[0], mode);
      if (!s) {
        std::fprintf(stderr, "%s child failed\n", mode);
        continue;
      }
      const bool app = std::string(mode) == "app";
      (app ? app_ms : bare_ms).push_back(s->ms);
      (app ? app_rss : bare_rss).push_back(static_cast<double>(s->rss_kb));
    }
  }
  const double am = median(app_ms), bm = median(bare_ms);
  const double ar = median(app_rss) / 1024, br = median(bare_rss) / 1024;
  std::printf("%s: %s %.0f ms, %s %.0f ms, ratio %.2fx%s\n", bench.frame_label, bench.app_name, am,
              bench.bare_name, bm, bm > 0 ? am / bm : 0, bench.target_note);
  std::printf("resident memory (UI + web + network): %s %.0f MB, %s %.0f MB, ratio %.2fx\n",
              bench.app_name, ar, bench.bare_name, br, br > 0 ? ar / br : 0);
  return 0;
}

}  // namespace tessaryn::bench
