// Setting up the real host for GUI tests and benchmarks: options that serve one page as
// index.html in a main window, and a bound on how long its event loop may run.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/command.h"
#include "host/host.h"

namespace tessaryn {

// Our identity, the main window ("main", the window defaults) on index.html, and `html`
// served as index.html; nothing else is served.
inline HostOptions page_host_options(std::string html) {
  HostOptions options;
  options.product_name = "Tessaryn";
  options.version = "0.0.0";
  options.identifier = "com.tessaryn.app";
  options.main_window.label = "main";
  options.main_window.page = "index.html";
  options.assets = [html = std::move(html)](std::string_view path) -> std::optional<HostAsset> {
    if (path == "index.html") return HostAsset{html, "text/html; charset=utf-8"};
    return std::nullopt;
  };
  return options;
}

// The main-thread command "report" {value} a test page answers with: the value goes to
// `into` and the loop of `host` (set once the host is built) ends.
inline CommandRow report_row(std::optional<Json>& into, Host* const& host) {
  return {"report", CommandExec::MainThread,
          [&into, &host](const Args& a, const CallContext&) -> Result<Json> {
            auto v = a.required<Json>("value");
            if (!v) return fail(v.error());
            into = *v;
            host->quit();
            return Json(true);
          }};
}

// Ends the event loop of `host` once `limit` has passed, should nothing else end it; the
// answer is the timer's source id.
inline guint quit_after(Host& host, std::chrono::seconds limit) {
  return g_timeout_add_seconds(
      static_cast<guint>(limit.count()),
      +[](gpointer h) -> gboolean {
        static_cast<Host*>(h)->quit();
        return G_SOURCE_REMOVE;
      },
      &host);
}

// Builds a host on `html` (page_host_options), points `host` at it and runs its loop
// until it quits or `limit` has passed; false, with the reason on standard error, when
// the host could not be built.
inline bool run_page_host(std::string html, const Dispatcher& dispatcher, Host*& host,
                          std::chrono::seconds limit) {
  auto created = Host::create(page_host_options(std::move(html)), dispatcher);
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return false;
  }
  host = created->get();
  const guint timer = quit_after(*host, limit);
  host->run({}, {});
  g_source_remove(timer);
  host = nullptr;
  return true;
}

}  // namespace tessaryn
