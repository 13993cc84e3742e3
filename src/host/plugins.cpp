// The plug-ins' shared state, and the host command dispatch over the rows of
// host_commands.cpp.
#include "host/plugins.h"

#include "host/host_commands.h"
#include "updater/updater.h"

namespace tessaryn {

PluginState::~PluginState() {
  for (auto& [id, pending] : pending_closes) {
    if (pending.timer) g_source_remove(pending.timer);
  }
  if (quit && quit->timer) g_source_remove(quit->timer);
  if (geometry_timer) g_source_remove(geometry_timer);
  if (exit_timer) g_source_remove(exit_timer);
  for (auto& [label, drop] : drops) {
    if (drop.leave_idle) g_source_remove(drop.leave_idle);
  }
  if (session_bus) {
    if (portal_subscription) g_dbus_connection_signal_unsubscribe(session_bus, portal_subscription);
    g_object_unref(session_bus);
  }
  if (interface_settings) g_object_unref(interface_settings);
}

PluginState& plugin_state(Host::Impl& impl) {
  if (!impl.plugins) impl.plugins = std::make_shared<PluginState>();
  return *impl.plugins;
}

void run_host_command(Host::Impl& impl, HostWindow& w, const std::string& cmd,
                      const std::optional<Json>& args, const HostReply& reply) {
  const HostCommandRow* row = find_host_command(cmd);
  if (!row) return reply(fail("Command " + cmd + " not found"));
  if (auto allowed = impl.acl.check(cmd); !allowed) return reply(fail(allowed.error()));
  if (!args) {
    return reply(fail("command " + cmd +
                      " expected an arguments object but the IPC call used a bytes payload"));
  }
  // A granted row without a handler would be a fault of the table; refuse rather than crash.
  if (!row->handler) return reply(fail("Command " + cmd + " not allowed by ACL"));
  row->handler(HostCall{impl, w, cmd, *args}, reply);
}

void attach_window_plugins(Host::Impl& impl, HostWindow& w) {
  plugin_state(impl);
  attach_close_guard(w);
  attach_drops(w);
  if (w.label == impl.options.main_window.label) restore_geometry(impl, w);
}

void start_plugins(Host::Impl& impl) { watch_color_scheme(impl); }

void close_all_windows(Host::Impl& impl) {
  drop_quit(plugin_state(impl));
  std::vector<GtkWidget*> windows;
  for (auto& [label, w] : impl.windows) {
    plugin_state(impl).closing.insert(label);
    windows.push_back(w->window);
  }
  for (GtkWidget* window : windows) gtk_widget_destroy(window);
}

}  // namespace tessaryn
