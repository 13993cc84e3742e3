// Window commands beyond the frameless-window controls: creating a window, fullscreen,
// always on top, size and centring.
#include <algorithm>

#include "host/plugins.h"

namespace tessaryn {

namespace {

// A page relative to our origin ("index.html?window=secondary"): no scheme, no host.
bool is_relative_page(std::string_view page) {
  if (page.starts_with("//") || page.starts_with("\\")) return false;
  size_t stop = page.find_first_of("/?#");
  size_t colon = page.find(':');
  return colon == std::string_view::npos || (stop != std::string_view::npos && stop < colon);
}

bool is_valid_label(std::string_view label) {
  if (label.empty()) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '/' || c == ':';
  });
}

Result<double> dimension(const Args& a, std::string_view key, double fallback) {
  auto v = a.optional<double>(key);
  if (!v) return fail(v.error());
  double d = v->value_or(fallback);
  if (!(d >= 1 && d <= 100000)) {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(a.command()) +
                "`: expected a size in pixels");
  }
  return d;
}

}  // namespace

Result<Json> window_extra_command(const HostCall& call) {
  Host::Impl& impl = call.impl;
  HostWindow& w = call.window;
  const std::string& cmd = call.command;
  Args a(cmd, &call.args);
  GtkWindow* window = GTK_WINDOW(w.window);
  if (cmd == "host_window_create") {
    auto label = a.required<std::string>("label");
    if (!label) return fail(label.error());
    auto url = a.required<std::string>("url");
    if (!url) return fail(url.error());
    auto title = a.optional<std::string>("title");
    if (!title) return fail(title.error());
    auto decorations = a.optional<bool>("decorations");
    if (!decorations) return fail(decorations.error());
    auto width = dimension(a, "width", 1400);
    if (!width) return fail(width.error());
    auto height = dimension(a, "height", 900);
    if (!height) return fail(height.error());
    if (!is_valid_label(*label)) {
      return fail("invalid args `label` for command `" + cmd +
                  "`: use letters, digits, '-', '/', ':' and '_'");
    }
    if (!is_relative_page(*url)) {
      return fail("invalid args `url` for command `" + cmd +
                  "`: expected a page of the application");
    }
    WindowSpec plan;
    plan.label = *label;
    plan.page = *url;
    plan.title = title->value_or(impl.options.product_name);
    plan.width = *width;
    plan.height = *height;
    plan.min_width = std::min(impl.options.main_window.min_width, *width);
    plan.min_height = std::min(impl.options.main_window.min_height, *height);
    plan.decorations = decorations->value_or(true);
    if (auto built = impl.build_window(plan); !built) return fail(built.error());
    if (HostWindow* created = impl.find(*label)) gtk_widget_hide(created->menubar);
    return Json(*label);
  }
  if (cmd == "host_window_set_fullscreen") {
    auto on = a.required<bool>("fullscreen");
    if (!on) return fail(on.error());
    if (*on) {
      gtk_window_fullscreen(window);
    } else {
      gtk_window_unfullscreen(window);
    }
  } else if (cmd == "host_window_set_always_on_top") {
    auto on = a.required<bool>("alwaysOnTop");
    if (!on) return fail(on.error());
    gtk_window_set_keep_above(window, *on);
  } else if (cmd == "host_window_set_size") {
    auto width = dimension(a, "width", 0);
    if (!width) return fail(width.error());
    auto height = dimension(a, "height", 0);
    if (!height) return fail(height.error());
    gtk_window_resize(window, static_cast<gint>(*width), static_cast<gint>(*height));
  } else if (cmd == "host_window_center") {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return fail("No monitor to centre the window on");
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    gint width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_move(window, area.x + std::max(0, (area.width - width) / 2),
                    area.y + std::max(0, (area.height - height) / 2));
  }
  return Json(nullptr);
}

}  // namespace tessaryn
