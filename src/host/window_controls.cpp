// Host window controls: moving and resizing a frameless window from the pointer press
// that the page saw (the other controls are one call each in host_commands.cpp).
#include "host/plugins.h"

namespace tessaryn {

namespace {

// Comparison is exact and case-sensitive. On no match, SOUTH_EAST is returned only because some
// value must be, and ok is false, which callers must check.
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

// Passes the stored primary-button press to the window manager, reusing its button, root
// coordinates and timestamp. Fails when no press is stored, for example after a release or a
// previous drag. Every command other than host_window_start_dragging is treated as a resize and
// needs a direction.
Result<Json> start_window_drag(const HostCall& call) {
  HostWindow& w = call.window;
  const std::string& cmd = call.command;
  if (!w.last_press) return fail("No pointer button is held down on this window");
  GdkEventButton* press = &w.last_press->button;
  GtkWindow* window = GTK_WINDOW(w.window);
  if (cmd == "host_window_start_dragging") {
    gtk_window_begin_move_drag(window, static_cast<gint>(press->button),
                               static_cast<gint>(press->x_root), static_cast<gint>(press->y_root),
                               press->time);
  } else {
    Args a(cmd, &call.args);
    auto direction = a.required<std::string>("direction");
    if (!direction) return fail(direction.error());
    bool ok = false;
    GdkWindowEdge edge = edge_from(*direction, ok);
    if (!ok) {
      return fail("invalid args `direction` for command `" + cmd + "`: unknown direction " +
                  *direction);
    }
    gtk_window_begin_resize_drag(window, edge, static_cast<gint>(press->button),
                                 static_cast<gint>(press->x_root), static_cast<gint>(press->y_root),
                                 press->time);
  }
  // The window manager owns the pointer now; the release will not reach us.
  gdk_event_free(w.last_press);
  // Cleared so that a second drag request without a new press fails instead of reusing a freed
  // event.
  w.last_press = nullptr;
  return Json(nullptr);
}

// Keeps a copy of only the latest single primary press, freeing any earlier copy; double-click
// events have other types and are ignored. Returning FALSE lets the web view still handle the
// press.
gboolean Host::Impl::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    if (w->last_press) gdk_event_free(w->last_press);
    w->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  }
  return FALSE;
}

// Clearing the press on release means a drag can start only while the button is still held.
gboolean Host::Impl::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  if (event->button == GDK_BUTTON_PRIMARY && w->last_press) {
    gdk_event_free(w->last_press);
    w->last_press = nullptr;
  }
  return FALSE;
}

}  // namespace tessaryn
