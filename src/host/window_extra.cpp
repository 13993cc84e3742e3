// Window commands beyond the frameless-window controls: creating a window, fullscreen,
// always on top, size and centring.
#include <algorithm>

#include "host/plugins.h"

namespace tessaryn {

namespace {

// The negated range test also rejects NaN, since every comparison with NaN is false. A fallback of
// 0 falls outside the range, so with that fallback a missing key fails, as in
// host_window_set_size.
Result<double> dimension(const Args& a, std::string_view key, double fallback) {
  auto v = a.optional<double>(key);
  if (!v) return fail(v.error());
  double d = v->value_or(fallback);
  if (!(d >= 1 && d <= kMaxWindowExtent)) {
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
    auto width = dimension(a, "width", kDefaultWindowWidth);
    if (!width) return fail(width.error());
    auto height = dimension(a, "height", kDefaultWindowHeight);
    if (!height) return fail(height.error());
    // The window defaults; a page may ask for a window smaller than their minimum.
    WindowSpec plan;
    plan.label = *label;
    plan.page = *url;
    if (*title) plan.title = **title;
    plan.width = *width;
    plan.height = *height;
    // When the requested size is below the WindowSpec default minimum, the minimum drops to match.
    // For example, a 300-wide request gets min_width 300, so the geometry hint cannot force the
    // window wider than asked.
    plan.min_width = std::min(plan.min_width, *width);
    plan.min_height = std::min(plan.min_height, *height);
    plan.decorations = decorations->value_or(true);
    // build_window checks the label and the page.
    if (auto built = impl.build_window(plan); !built) return fail(built.error());
    // build_window shows every child of the window's box, so the menu bar of the newly added
    // window is hidden afterwards.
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
    // Tries the monitor holding the window, then the primary monitor, then the first. A window not
    // yet realized has no GdkWindow and skips the first choice.
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return fail("No monitor to centre the window on");
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    gint width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    // Centres within the work area. When the window is larger than the area, the offset is clamped
    // to 0, pinning the window to the area's edge. Example: an area 1920 wide at x 0 and a window
    // 800 wide give x 560.
    gtk_window_move(window, area.x + std::max(0, (area.width - width) / 2),
                    area.y + std::max(0, (area.height - height) / 2));
  }
  return Json(nullptr);
}

}  // namespace tessaryn
