// The plug-in dispatcher: which file answers which host command.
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
  bool known = false;
  for (const auto& row : host_command_table()) known = known || row.name == cmd;
  if (!known) return reply(fail("Command " + cmd + " not found"));
  if (auto allowed = impl.acl.check(cmd); !allowed) return reply(fail(allowed.error()));
  if (!args) {
    return reply(fail("command " + cmd +
                      " expected an arguments object but the IPC call used a bytes payload"));
  }
  if (!run_plugin_command(impl, w, cmd, *args, reply)) reply(impl.host_command(&w, cmd, args));
}

bool run_plugin_command(Host::Impl& impl, HostWindow& w, const std::string& cmd, const Json& args,
                        const HostReply& reply) {
  if (cmd == "host_dialog_open" || cmd == "host_dialog_save") {
    dialog_file(impl, w, cmd, args, reply);
  } else if (cmd == "host_dialog_message") {
    dialog_message(w, cmd, args, reply);
  } else if (cmd == "host_opener_open_url") {
    opener_open_url(cmd, args, reply);
  } else if (cmd == "host_opener_reveal_path") {
    opener_reveal_path(impl, cmd, args, reply);
  } else if (cmd == "host_clipboard_read_text") {
    clipboard_read_text(reply);
  } else if (cmd == "host_clipboard_write_text") {
    clipboard_write_text(cmd, args, reply);
  } else if (cmd == "host_process_exit" || cmd == "host_process_restart") {
    process_end(impl, cmd == "host_process_restart", cmd, args, reply);
  } else if (cmd == "host_updater_check" || cmd == "host_updater_download_and_install") {
    updater_command(impl, cmd, reply);
  } else if (cmd == "host_window_close_reply") {
    reply(close_reply(impl, cmd, args));
  } else if (cmd == "host_window_close") {
    Args a(cmd, &args);
    auto force = a.optional<bool>("force");
    if (!force) {
      reply(fail(force.error()));
    } else {
      close_window(impl, w, force->value_or(false));
      reply(Json(nullptr));
    }
  } else if (cmd == "host_app_get_info") {
    reply(Json{{"name", impl.options.product_name},
               {"version", impl.options.version},
               {"identifier", impl.options.identifier}});
  } else if (cmd == "host_window_create" || cmd == "host_window_set_fullscreen" ||
             cmd == "host_window_set_always_on_top" || cmd == "host_window_set_size" ||
             cmd == "host_window_center") {
    reply(window_extra_command(impl, w, cmd, args));
  } else {
    return false;
  }
  return true;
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
