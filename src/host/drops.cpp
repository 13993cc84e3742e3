// File drops: files dragged from outside onto a window reach its page as DOM events
// ("tessaryn:file-drag-over" for enter and over, "tessaryn:file-drop",
// "tessaryn:file-drag-leave") with detail {paths, position}. The web view never sees
// such a drag, so it never navigates to a dropped file. Drags that start inside the
// application, or carry no file list, are left to the engine. Only local files count:
// other addresses in the list, files on another host and names that are not UTF-8 (the
// page could not name them) are skipped, and a drag with no file left tells the page
// nothing.
#include "host/plugins.h"

namespace tessaryn {

namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool is_file_drag(GtkWidget* widget, GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // dragged inside the app
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add(list, uri_list_atom(), 0, 0);
  GdkAtom found = gtk_drag_dest_find_target(widget, context, list);
  gtk_target_list_unref(list);
  return found != GDK_NONE;
}

void dispatch(HostWindow& w, const char* name, const DropState& st, bool with_paths) {
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri || !uri_has_any_origin(uri, w.impl->own_origins)) return;
  Json detail = {{"position", {{"x", st.x}, {"y", st.y}}}};
  if (with_paths) detail["paths"] = st.paths;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "n", g_variant_new_string(name));
  g_variant_builder_add(&builder, "{sv}", "d", g_variant_new_string(dump_json(detail).c_str()));
  // The detail travels as text and is parsed in the page: nothing of it becomes code.
  webkit_web_view_call_async_javascript_function(
      w.view, "window.dispatchEvent(new CustomEvent(n, { detail: JSON.parse(d) }));", -1,
      g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Absolute local paths of the file addresses in a dropped list.
std::vector<std::string> local_paths(GtkSelectionData* selection) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(selection);
  if (!uris) return paths;
  for (gchar** u = uris; *u; ++u) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*u, &host, nullptr);
    const bool local = !host || !*host || g_ascii_strcasecmp(host, "localhost") == 0 ||
                       g_strcmp0(host, g_get_host_name()) == 0;
    if (path && local && g_utf8_validate(path, -1, nullptr)) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return paths;
}

DropState& state_of(HostWindow& w) { return plugin_state(*w.impl).drops[w.label]; }

// Ends the drag; a pending leave check stays known so it can be removed with the host.
void reset(DropState& st) {
  const guint idle = st.leave_idle;
  st = DropState{};
  st.leave_idle = idle;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  auto& w = *static_cast<HostWindow*>(data);
  if (!is_file_drag(widget, context)) return FALSE;
  DropState& st = state_of(w);
  const bool moved = !st.active || st.x != x || st.y != y;
  st.active = true;
  st.x = x;
  st.y = y;
  if (!st.requested) {
    st.requested = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);  // answered in data-received
  } else if (moved && !st.paths.empty()) {
    dispatch(w, "tessaryn:file-drag-over", st, true);
  }
  // Once the list is known to hold no file, the drop is refused.
  const bool refused = st.listed && st.paths.empty();
  gdk_drag_status(context, refused ? GdkDragAction(0) : GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto& w = *static_cast<HostWindow*>(data);
  DropState& st = state_of(w);
  if (!st.active) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (st.leave_idle) return;
  // GTK also leaves right before a drop; tell the page only when no drop follows.
  struct Later {
    Host::Impl* impl;
    std::string label;
  };
  st.leave_idle = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        auto* later = static_cast<Later*>(p);
        HostWindow* win = later->impl->find(later->label);
        if (!win) return G_SOURCE_REMOVE;
        DropState& s = state_of(*win);
        s.leave_idle = 0;
        if (s.active && !s.dropping) {
          if (s.announced) dispatch(*win, "tessaryn:file-drag-leave", s, false);
          reset(s);
        }
        return G_SOURCE_REMOVE;
      },
      new Later{w.impl, w.label}, [](gpointer p) { delete static_cast<Later*>(p); });
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
  auto& w = *static_cast<HostWindow*>(data);
  if (!is_file_drag(widget, context)) return FALSE;
  DropState& st = state_of(w);
  st.active = true;
  st.dropping = true;
  st.x = x;
  st.y = y;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto& w = *static_cast<HostWindow*>(data);
  DropState& st = state_of(w);
  if (!st.active) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  st.paths = local_paths(selection);
  if (st.dropping) {
    const bool any = !st.paths.empty();
    if (any) {
      dispatch(w, "tessaryn:file-drop", st, true);
    } else if (st.announced) {
      dispatch(w, "tessaryn:file-drag-leave", st, false);
    }
    gtk_drag_finish(context, any, FALSE, time);
    reset(st);
  } else {
    st.listed = true;
    if (!st.paths.empty()) {
      dispatch(w, "tessaryn:file-drag-over", st, true);
      st.announced = true;
    }
  }
}

}  // namespace

void attach_drops(HostWindow& w) {
  GtkWidget* view = GTK_WIDGET(w.view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &w);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &w);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &w);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), &w);
}

}  // namespace tessaryn
