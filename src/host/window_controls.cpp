// Host window controls: the host_window_* commands and the pointer press they drag from.
#include "host/host_impl.h"

namespace tessaryn {

namespace {

GdkWindowEdge edge_from(std::string_view direction, bool& ok) {
  static const std::pair<std::string_view, GdkWindowEdge> table[] = {
      {"North", GDK_WINDOW_EDGE_NORTH},
      {"South", GDK_WINDOW_EDGE_SOUTH},
      {"East", GDK_WINDOW_EDGE_EAST},
      {"West", GDK_WINDOW_EDGE_WEST},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
  };
  for (const auto& [name, edge] : table) {
    if (name == direction) {
      ok = true;
      return edge;
    }
  }
  ok = false;
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

}  // namespace

Result<Json> Host::Impl::host_command(HostWindow* w, const std::string& cmd,
                                      const std::optional<Json>& args) {
  static const std::set<std::string, std::less<>> known = {
      "host_window_start_dragging", "host_window_start_resize_dragging",
      "host_window_minimize",       "host_window_maximize",
      "host_window_unmaximize",     "host_window_toggle_maximize",
      "host_window_close",          "host_window_is_maximized",
      "host_window_is_focused",
  };
  if (!known.contains(cmd)) return fail("Command " + cmd + " not found");
  if (auto allowed = acl.check(cmd); !allowed) return fail(allowed.error());
  GtkWindow* window = GTK_WINDOW(w->window);

  if (cmd == "host_window_start_dragging" || cmd == "host_window_start_resize_dragging") {
    if (!w->last_press) return fail("No pointer button is held down on this window");
    GdkEventButton* press = &w->last_press->button;
    if (cmd == "host_window_start_dragging") {
      gtk_window_begin_move_drag(window, static_cast<gint>(press->button),
                                 static_cast<gint>(press->x_root), static_cast<gint>(press->y_root),
                                 press->time);
    } else {
      Args a(cmd, args ? &*args : nullptr);
      auto direction = a.required<std::string>("direction");
      if (!direction) return fail(direction.error());
      bool ok = false;
      GdkWindowEdge edge = edge_from(*direction, ok);
      if (!ok) {
        return fail("invalid args `direction` for command `" + cmd + "`: unknown direction " +
                    *direction);
      }
      gtk_window_begin_resize_drag(window, edge, static_cast<gint>(press->button),
                                   static_cast<gint>(press->x_root),
                                   static_cast<gint>(press->y_root), press->time);
    }
    // The window manager owns the pointer now; the release will not reach us.
    gdk_event_free(w->last_press);
    w->last_press = nullptr;
    return Json(nullptr);
  }
  if (cmd == "host_window_minimize") {
    gtk_window_iconify(window);
  } else if (cmd == "host_window_maximize") {
    gtk_window_maximize(window);
  } else if (cmd == "host_window_unmaximize") {
    gtk_window_unmaximize(window);
  } else if (cmd == "host_window_toggle_maximize") {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  } else if (cmd == "host_window_close") {
    gtk_window_close(window);
  } else if (cmd == "host_window_is_maximized") {
    return Json(static_cast<bool>(gtk_window_is_maximized(window)));
  } else if (cmd == "host_window_is_focused") {
    return Json(static_cast<bool>(gtk_window_is_active(window)));
  }
  return Json(nullptr);
}

gboolean Host::Impl::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    if (w->last_press) gdk_event_free(w->last_press);
    w->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  }
  return FALSE;
}

gboolean Host::Impl::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  if (event->button == GDK_BUTTON_PRIMARY && w->last_press) {
    gdk_event_free(w->last_press);
    w->last_press = nullptr;
  }
  return FALSE;
}

}  // namespace tessaryn
