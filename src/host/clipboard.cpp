// Clipboard plug-in: text through GTK's clipboard, for pages where the web clipboard is
// refused (no user gesture, no focus).
#include "host/plugins.h"

namespace tessaryn {

void clipboard_read_text(const HostCall&, const HostReply& reply) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_text(
      clipboard,
      +[](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<HostReply> r(static_cast<HostReply*>(data));
        (*r)(Json(text ? text : ""));
      },
      new HostReply(reply));
}

void clipboard_write_text(const HostCall& call, const HostReply& reply) {
  Args a(call.command, &call.args);
  auto text = a.required<std::string>("text");
  if (!text) return reply(fail(text.error()));
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text->data(), static_cast<gint>(text->size()));
  // Hand the text to a clipboard manager, if one runs, so it outlives this process.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  reply(Json(nullptr));
}

}  // namespace tessaryn
