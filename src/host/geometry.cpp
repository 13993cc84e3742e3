// The main window's size, position and maximised state, kept in a small JSON file and
// restored at the next start (when the saved place is still on a monitor).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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

bool on_some_monitor(const Geometry& g) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    // At least a corner's worth of the title area must be reachable.
    if (g.x + 100 > area.x && g.x < area.x + area.width - 50 && g.y >= area.y - 10 &&
        g.y < area.y + area.height - 50) {
      return true;
    }
  }
  return false;
}

}  // namespace

void restore_geometry(Host::Impl& impl, HostWindow& w) {
  if (!impl.options.window_state_file) return;
  GtkWindow* window = GTK_WINDOW(w.window);
  if (auto g = load(*impl.options.window_state_file)) {
    const auto& plan = impl.options.main_window;
    if (g->width >= plan.min_width && g->height >= plan.min_height && g->width <= 20000 &&
        g->height <= 20000) {
      gtk_window_set_default_size(window, g->width, g->height);
    }
    if (on_some_monitor(*g)) {
      gtk_window_set_position(window, GTK_WIN_POS_NONE);
      gtk_window_move(window, g->x, g->y);
    }
    if (g->maximized) gtk_window_maximize(window);
  }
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
