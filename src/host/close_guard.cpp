// Close guard: before a window closes its page is asked ("host:close-requested"); the page
// answers with host_window_close_reply. No answer within two seconds (a hung or older
// page) closes the window anyway. A forced close skips asking.
#include "core/uuid.h"
#include "host/plugins.h"

namespace tessaryn {

namespace {

constexpr guint kAnswerMs = 2000;

struct Timeout {
  Host::Impl* impl;
  std::string request_id;
};

void destroy_window(Host::Impl& impl, const std::string& label) {
  HostWindow* w = impl.find(label);
  if (!w) return;
  plugin_state(impl).closing.insert(label);
  gtk_widget_destroy(w->window);
}

gboolean on_answer_timeout(gpointer data) {
  auto* t = static_cast<Timeout*>(data);
  PluginState& state = plugin_state(*t->impl);
  auto it = state.pending_closes.find(t->request_id);
  if (it != state.pending_closes.end()) {
    std::string label = it->second.label;
    state.pending_closes.erase(it);
    destroy_window(*t->impl, label);
  }
  return G_SOURCE_REMOVE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  Host::Impl& impl = *w->impl;
  PluginState& state = plugin_state(impl);
  if (state.closing.contains(w->label)) return FALSE;
  // A page that is not ours (or not loaded) cannot answer.
  const char* uri = webkit_web_view_get_uri(w->view);
  if (!uri || !uri_has_any_origin(uri, impl.own_origins)) return FALSE;
  for (const auto& [id, pending] : state.pending_closes) {
    if (pending.label == w->label) return TRUE;  // already asked
  }
  const std::string id = uuid_v4();
  auto* timeout = new Timeout{&impl, id};
  guint timer = g_timeout_add_full(G_PRIORITY_DEFAULT, kAnswerMs, on_answer_timeout, timeout,
                                   [](gpointer p) { delete static_cast<Timeout*>(p); });
  state.pending_closes[id] = PluginState::PendingClose{w->label, timer};
  impl.push_event(w->label, "host:close-requested", Json{{"request_id", id}, {"reason", "window"}},
                  {});
  return TRUE;
}

}  // namespace

void attach_close_guard(HostWindow& w) {
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete_event), &w);
  // A later window may reuse the label: forget this one's state when it goes.
  struct Gone {
    Host::Impl* impl;
    std::string label;
  };
  g_signal_connect_data(
      w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* gone = static_cast<Gone*>(data);
        PluginState& state = plugin_state(*gone->impl);
        state.closing.erase(gone->label);
        state.drops.erase(gone->label);
        for (auto it = state.pending_closes.begin(); it != state.pending_closes.end();) {
          if (it->second.label == gone->label) {
            g_source_remove(it->second.timer);
            it = state.pending_closes.erase(it);
          } else {
            ++it;
          }
        }
      }),
      new Gone{w.impl, w.label}, +[](gpointer data, GClosure*) { delete static_cast<Gone*>(data); },
      GConnectFlags(0));
}

void close_window(Host::Impl& impl, HostWindow& w, bool force) {
  if (force) {
    destroy_window(impl, w.label);
  } else {
    gtk_window_close(GTK_WINDOW(w.window));
  }
}

Result<Json> close_reply(Host::Impl& impl, const std::string& cmd, const Json& args) {
  Args a(cmd, &args);
  auto id = a.required<std::string>("requestId");
  if (!id) return fail(id.error());
  auto allow = a.required<bool>("allow");
  if (!allow) return fail(allow.error());
  PluginState& state = plugin_state(impl);
  auto it = state.pending_closes.find(*id);
  if (it == state.pending_closes.end()) return Json(nullptr);  // answered too late
  std::string label = it->second.label;
  g_source_remove(it->second.timer);
  state.pending_closes.erase(it);
  if (*allow) destroy_window(impl, label);
  return Json(nullptr);
}

}  // namespace tessaryn
