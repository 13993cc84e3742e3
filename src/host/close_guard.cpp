// Close guard: before a window closes, or the application quits, pages are asked
// ("host:close-requested" with the reason "window" or "quit"); each answers with
// host_window_close_reply. No answer within two seconds (`close_answer_ms`; a hung or older
// page) counts as agreement. A forced close or exit skips asking.
#include "core/uuid.h"
#include "host/plugins.h"

namespace tessaryn {

namespace {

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

// A page of ours that has loaded can answer; any other cannot.
bool can_answer(Host::Impl& impl, HostWindow& w) {
  const char* uri = webkit_web_view_get_uri(w.view);
  return uri && uri_has_any_origin(uri, impl.own_origins);
}

std::string ask_page(Host::Impl& impl, HostWindow& w, const char* reason, bool quit) {
  const std::string id = uuid_v4();
  plugin_state(impl).pending_closes[id] = PluginState::PendingClose{w.label, 0, quit};
  impl.push_event(w.label, "host:close-requested", Json{{"request_id", id}, {"reason", reason}},
                  {});
  return id;
}

bool quit_requests_left(const PluginState& state) {
  for (const auto& [id, pending] : state.pending_closes) {
    if (pending.quit) return true;
  }
  return false;
}

void finish_quit(Host::Impl& impl) {
  PluginState& state = plugin_state(impl);
  if (!state.quit) return;
  state.exit_code = state.quit->code;
  close_all_windows(impl);  // drops the quit
}

gboolean on_quit_timeout(gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  PluginState& state = plugin_state(*impl);
  if (state.quit) state.quit->timer = 0;  // this source ends with the return below
  finish_quit(*impl);
  return G_SOURCE_REMOVE;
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
  if (!can_answer(impl, *w)) return FALSE;
  for (const auto& [id, pending] : state.pending_closes) {
    if (pending.label == w->label && !pending.quit) return TRUE;  // already asked
  }
  const std::string id = ask_page(impl, *w, "window", false);
  state.pending_closes[id].timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, impl.options.close_answer_ms, on_answer_timeout, new Timeout{&impl, id},
      [](gpointer p) { delete static_cast<Timeout*>(p); });
  return TRUE;
}

void on_window_gone(Host::Impl& impl, const std::string& label) {
  PluginState& state = plugin_state(impl);
  state.closing.erase(label);
  if (auto drop = state.drops.find(label); drop != state.drops.end()) {
    if (drop->second.leave_idle) g_source_remove(drop->second.leave_idle);
    state.drops.erase(drop);
  }
  bool was_asked_to_quit = false;
  for (auto it = state.pending_closes.begin(); it != state.pending_closes.end();) {
    if (it->second.label == label) {
      if (it->second.timer) g_source_remove(it->second.timer);
      was_asked_to_quit = was_asked_to_quit || it->second.quit;
      it = state.pending_closes.erase(it);
    } else {
      ++it;
    }
  }
  // The last page that had yet to answer went away: the others all agreed.
  if (was_asked_to_quit && state.quit && !quit_requests_left(state)) {
    // Finished from the loop rather than inside this destroy signal; the quit's timer
    // slot holds the source, so a host torn down first removes it.
    if (state.quit->timer) g_source_remove(state.quit->timer);
    state.quit->timer = g_idle_add(on_quit_timeout, &impl);
  }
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
        on_window_gone(*gone->impl, gone->label);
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

void request_quit(Host::Impl& impl, int code) {
  PluginState& state = plugin_state(impl);
  if (state.quit) return;  // already asking
  std::vector<HostWindow*> asked;
  for (auto& [label, w] : impl.windows) {
    if (!state.closing.contains(label) && can_answer(impl, *w)) asked.push_back(w.get());
  }
  if (asked.empty()) {
    state.exit_code = code;
    close_all_windows(impl);
    if (impl.windows.empty() && impl.loop) g_main_loop_quit(impl.loop);
    return;
  }
  const guint timer = g_timeout_add(impl.options.close_answer_ms, on_quit_timeout, &impl);
  state.quit = PluginState::PendingQuit{timer, code};
  for (HostWindow* w : asked) ask_page(impl, *w, "quit", true);
}

void drop_quit(PluginState& state) {
  if (state.quit && state.quit->timer) g_source_remove(state.quit->timer);
  state.quit.reset();
  std::erase_if(state.pending_closes, [](const auto& entry) { return entry.second.quit; });
}

void quit_on_signal(Host::Impl& impl) {
  PluginState& state = plugin_state(impl);
  if (state.signalled) {
    if (impl.loop) g_main_loop_quit(impl.loop);
    return;
  }
  state.signalled = true;
  request_quit(impl, 0);
}

Result<Json> close_reply(const HostCall& call) {
  Host::Impl& impl = call.impl;
  Args a(call.command, &call.args);
  auto id = a.required<std::string>("requestId");
  if (!id) return fail(id.error());
  auto allow = a.required<bool>("allow");
  if (!allow) return fail(allow.error());
  PluginState& state = plugin_state(impl);
  auto it = state.pending_closes.find(*id);
  if (it == state.pending_closes.end()) return Json(nullptr);  // answered too late
  const PluginState::PendingClose pending = it->second;
  if (pending.timer) g_source_remove(pending.timer);
  state.pending_closes.erase(it);
  if (pending.quit) {
    if (!*allow) {
      drop_quit(state);  // the page asks its user; a confirmed quit comes back forced
    } else if (!quit_requests_left(state)) {
      finish_quit(impl);
    }
  } else if (*allow) {
    destroy_window(impl, pending.label);
  }
  return Json(nullptr);
}

}  // namespace tessaryn
