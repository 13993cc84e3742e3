// The main window's first place: the saved size, position and maximised state when they
// still fit a monitor's work area, else the default size fitted to the work area of the
// monitor it opens on. The place is kept in a small JSON file as the window moves.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/window_spec.h"
#include "host/plugins.h"

namespace tessaryn {

namespace {

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
};

std::optional<Geometry> load(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto json = parse_json(text);
  if (!json || !json->is_object()) return std::nullopt;
  Geometry g;
  try {
    g.x = json->at("x").get<int>();
    g.y = json->at("y").get<int>();
    g.width = json->at("width").get<int>();
    g.height = json->at("height").get<int>();
    g.maximized = json->value("maximized", false);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return g;
}

void save(const std::string& file, const Geometry& g) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(file).parent_path(), ec);
  const std::string text = dump_json(Json{{"x", g.x},
                                          {"y", g.y},
                                          {"width", g.width},
                                          {"height", g.height},
                                          {"maximized", g.maximized}});
  const std::string tmp = file + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) ::unlink(tmp.c_str());
}

// The last size and place of the unmaximised window, and whether it is maximised.
struct Tracker {
  Host::Impl* impl;
  std::string label;
  Geometry last;
  bool known = false;
};

void schedule_save(Tracker& t) {
  PluginState& state = plugin_state(*t.impl);
  if (state.geometry_timer) g_source_remove(state.geometry_timer);
  state.geometry_timer = g_timeout_add(
      500,
      +[](gpointer p) -> gboolean {
        auto* tr = static_cast<Tracker*>(p);
        plugin_state(*tr->impl).geometry_timer = 0;
        if (tr->known && tr->impl->options.window_state_file)
          save(*tr->impl->options.window_state_file, tr->last);
        return G_SOURCE_REMOVE;
      },
      &t);
}

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto& t = *static_cast<Tracker*>(data);
  GtkWindow* window = GTK_WINDOW(widget);
  t.last.maximized = gtk_window_is_maximized(window);
  if (!t.last.maximized) {
    gtk_window_get_position(window, &t.last.x, &t.last.y);
    gtk_window_get_size(window, &t.last.width, &t.last.height);
  }
  t.known = true;
  schedule_save(t);
  return FALSE;
}

gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto& t = *static_cast<Tracker*>(data);
  t.last.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  (void)widget;
  if (t.known) schedule_save(t);
  return FALSE;
}

WindowRect work_area(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.x, area.y, area.width, area.height};
}

// The monitor a centred window opens on: the one under the pointer, as GTK's centring
// picks it, else the primary one, else the first.
GdkMonitor* opening_monitor(GdkDisplay* display) {
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  return monitor;
}

// Whether the saved place lies wholly inside the work area of some monitor.
bool fits_some_work_area(GdkDisplay* display, const WindowRect& place) {
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    if (lies_within(place, work_area(gdk_display_get_monitor(display, i)))) return true;
  }
  return false;
}

void place(GtkWindow* window, const WindowRect& r, const WindowSpec& plan) {
  gtk_window_set_default_size(window, r.width, r.height);
  // A work area smaller than the least size: the least size gives way, so the window fits.
  if (r.width < plan.min_width || r.height < plan.min_height) {
    GdkGeometry hints{};
    hints.min_width = std::min(static_cast<int>(plan.min_width), r.width);
    hints.min_height = std::min(static_cast<int>(plan.min_height), r.height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_position(window, GTK_WIN_POS_NONE);
  gtk_window_move(window, r.x, r.y);
}

}  // namespace

void restore_geometry(Host::Impl& impl, HostWindow& w) {
  GtkWindow* window = GTK_WINDOW(w.window);
  GdkDisplay* display = gtk_widget_get_display(w.window);
  const WindowSpec& plan = impl.options.main_window;
  std::optional<Geometry> saved;
  if (impl.options.window_state_file) saved = load(*impl.options.window_state_file);

  bool restored = false;
  if (saved) {
    WindowSpec sized = plan;
    sized.width = saved->width;
    sized.height = saved->height;
    const WindowRect at{saved->x, saved->y, saved->width, saved->height};
    if (validate_window_spec(sized) && fits_some_work_area(display, at)) {
      place(window, at, plan);
      restored = true;
    }
  }
  if (!restored) {
    if (GdkMonitor* monitor = opening_monitor(display)) {
      place(window,
            fit_to_work_area(static_cast<int>(plan.width), static_cast<int>(plan.height),
                             work_area(monitor)),
            plan);
    }
  }
  if (saved && saved->maximized) gtk_window_maximize(window);
  if (!impl.options.window_state_file) return;

  auto* tracker = new Tracker{&impl, w.label, {}, false};
  g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), tracker);
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_state), tracker);
  // Written once more as the window goes, then the tracker is freed.
  g_signal_connect_data(
      w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
        auto* tr = static_cast<Tracker*>(p);
        PluginState& state = plugin_state(*tr->impl);
        if (state.geometry_timer) {
          g_source_remove(state.geometry_timer);
          state.geometry_timer = 0;
        }
        if (tr->known && tr->impl->options.window_state_file)
          save(*tr->impl->options.window_state_file, tr->last);
      }),
      tracker, +[](gpointer p, GClosure*) { delete static_cast<Tracker*>(p); }, GConnectFlags(0));
}

}  // namespace tessaryn
