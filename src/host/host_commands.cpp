/*
 * Holds the fixed table of host commands and answers lookups into it. Each row pairs a name with
 * its grant flag and a main-thread handler that takes the call (window, command name, decoded
 * arguments) and a reply it calls once. Two small templates turn plain functions into handlers:
 * one answers with a function's Result at once, the other runs a GTK window action and answers
 * null. Lookups search the table by exact name, and the granted list is read from the same rows,
 * so a new row's flag decides whether the interface may call it.
 */
#include "host/host_commands.h"

#include <algorithm>

#include "host/plugins.h"

namespace tessaryn {

namespace {

// The window record keeps a plain GtkWidget; this casts it for the GTK window calls below.
GtkWindow* window_of(const HostCall& c) { return GTK_WINDOW(c.window.window); }

// A handler whose answer is ready at once.
template <Result<Json> (*Fn)(const HostCall&)>
void answer_now(const HostCall& c, const HostReply& reply) {
  // Success and failure of Fn both go through this single reply call, so the reply runs exactly
  // once.
  reply(Fn(c));
}

// A window control that answers null.
template <void (*Fn)(GtkWindow*)>
void control(const HostCall& c, const HostReply& reply) {
  // The action runs before the reply, and the reply is always null because these GTK calls report
  // nothing.
  Fn(window_of(c));
  reply(Json(nullptr));
}

void toggle_maximize(GtkWindow* window) {
  // Picks the action from the current state, so two calls in a row bring the window back to where
  // it started.
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

Result<Json> close_with_guard(const HostCall& c) {
  Args a(c.command, &c.args);
  // A missing "force" counts as false, so the close guard asks the page first. When Args cannot
  // read the value as a boolean, its error is the answer and close_window is not called.
  auto force = a.optional<bool>("force");
  if (!force) return fail(force.error());
  close_window(c.impl, c.window, force->value_or(false));
  return Json(nullptr);
}

Result<Json> app_info(const HostCall& c) {
  // The values come from the HostOptions given at create, unchanged.
  return Json{{"name", c.impl.options.product_name},
              {"version", c.impl.options.version},
              {"identifier", c.impl.options.identifier}};
}

// Table order is the order granted_host_commands returns. Because lookup takes the first row with
// a name, a duplicate name would hide the later row.
constexpr HostCommandRow kTable[] = {
    // Window controls of a frameless window.
    {"host_window_start_dragging", true, answer_now<start_window_drag>},
    {"host_window_start_resize_dragging", true, answer_now<start_window_drag>},
    {"host_window_minimize", true, control<gtk_window_iconify>},
    {"host_window_maximize", true, control<gtk_window_maximize>},
    {"host_window_unmaximize", true, control<gtk_window_unmaximize>},
    {"host_window_toggle_maximize", true, control<toggle_maximize>},
    // Through the close guard: the page is asked unless `force`.
    {"host_window_close", true, answer_now<close_with_guard>},
    {"host_window_is_maximized", true,
     [](const HostCall& c, const HostReply& reply) {
       // GTK answers a gboolean (an int), so the cast makes the JSON value true or false rather
       // than a number.
       reply(Json(static_cast<bool>(gtk_window_is_maximized(window_of(c)))));
     }},
    {"host_window_is_focused", true,
     [](const HostCall& c, const HostReply& reply) {
       reply(Json(static_cast<bool>(gtk_window_is_active(window_of(c)))));
     }},
    {"host_window_set_fullscreen", true, answer_now<window_extra_command>},
    {"host_window_set_always_on_top", true, answer_now<window_extra_command>},
    {"host_window_set_size", true, answer_now<window_extra_command>},
    {"host_window_center", true, answer_now<window_extra_command>},
    {"host_window_create", true, answer_now<window_extra_command>},
    {"host_window_close_reply", true, answer_now<close_reply>},
    // Dialogs: the ask dialog stays refused; confirmations are asked in the page.
    {"host_dialog_open", true, dialog_file},
    {"host_dialog_save", true, dialog_file},
    {"host_dialog_message", true, dialog_message},
    {"host_dialog_ask", false, nullptr},
    {"host_opener_open_url", true, opener_open_url},
    {"host_opener_reveal_path", true, opener_reveal_path},
    {"host_process_exit", true, process_end},
    {"host_process_restart", true, process_end},
    {"host_clipboard_read_text", true, clipboard_read_text},
    {"host_clipboard_write_text", true, clipboard_write_text},
    {"host_app_get_info", true, answer_now<app_info>},
    {"host_updater_check", true, updater_command},
    {"host_updater_download_and_install", true, updater_command},
};

}  // namespace

// The span views a static array, so it stays valid for the whole program.
std::span<const HostCommandRow> host_command_table() { return kTable; }

const HostCommandRow* find_host_command(std::string_view name) {
  // The projection compares each row's name, so the search is a linear, exact, case-sensitive
  // match.
  auto it = std::ranges::find(kTable, name, &HostCommandRow::name);
  return it == std::end(kTable) ? nullptr : &*it;
}

std::vector<std::string> granted_host_commands() {
  std::vector<std::string> out;
  for (const auto& row : kTable) {
    // In this table only host_dialog_ask is left out, which is also the one row with no handler.
    if (row.granted) out.emplace_back(row.name);
  }
  return out;
}

}  // namespace tessaryn
