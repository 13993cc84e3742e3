#include "host/host_commands.h"

namespace tessaryn {

namespace {

constexpr HostCommandInfo kTable[] = {
    // Window controls of a frameless window.
    {"host_window_start_dragging", true},
    {"host_window_start_resize_dragging", true},
    {"host_window_minimize", true},
    {"host_window_maximize", true},
    {"host_window_unmaximize", true},
    {"host_window_toggle_maximize", true},
    {"host_window_close", true},
    {"host_window_is_maximized", true},
    {"host_window_is_focused", true},
    {"host_window_set_fullscreen", true},
    {"host_window_set_always_on_top", true},
    {"host_window_set_size", true},
    {"host_window_center", true},
    {"host_window_create", true},
    {"host_window_close_reply", true},
    // Dialogs: the ask dialog stays refused; confirmations are asked in the page.
    {"host_dialog_open", true},
    {"host_dialog_save", true},
    {"host_dialog_message", true},
    {"host_dialog_ask", false},
    {"host_opener_open_url", true},
    {"host_opener_reveal_path", true},
    {"host_process_exit", true},
    {"host_process_restart", true},
    {"host_clipboard_read_text", true},
    {"host_clipboard_write_text", true},
    {"host_app_get_info", true},
    {"host_updater_check", true},
    {"host_updater_download_and_install", true},
};

}  // namespace

std::span<const HostCommandInfo> host_command_table() { return kTable; }

std::vector<std::string> granted_host_commands() {
  std::vector<std::string> out;
  for (const auto& row : kTable) {
    if (row.granted) out.emplace_back(row.name);
  }
  return out;
}

}  // namespace tessaryn
