// The menu bar of each window (Edit, Window, Help) and the About dialog.
#include "host/plugins.h"

namespace tessaryn {

// Without a handler set by set_menu_handler, custom ids are ignored.
void Host::Impl::menu_event(const std::string& id) {
  if (menu_handler) menu_handler(id);
}

// Builds a fresh bar for each window. Each submenu takes the caller's accelerator group, and the
// items' actions capture this window's view and GtkWindow.
GtkWidget* Host::Impl::build_menu(HostWindow* w, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  auto submenu = [&](const char* title) {
    // An underscore in the title marks the mnemonic letter, for example "_Edit" opens with Alt+E.
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(title);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
    return menu;
  };
  auto item = [&](GtkWidget* menu, const char* text, guint key, GdkModifierType mods,
                  std::function<void()> action) {
    GtkWidget* mi = gtk_menu_item_new_with_mnemonic(text);
    // A key of 0 means the item shows no shortcut.
    if (key != 0) {
      // Shown only: the shortcut itself is handled by the web view or the accel group.
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(mi))), key, mods);
    }
    // The action is copied to the heap and owned by the signal connection. The destroy notify
    // deletes it when the handler is disconnected, for example when the item is destroyed.
    auto* fn = new std::function<void()>(std::move(action));
    g_signal_connect_data(
        mi, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer d) { (*static_cast<std::function<void()>*>(d))(); }),
        fn, +[](gpointer d, GClosure*) { delete static_cast<std::function<void()>*>(d); },
        GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  };
  auto separator = [](GtkWidget* menu) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  };
  WebKitWebView* view = w->view;
  // Each editing action captures the raw view pointer and sends a WebKit editing command to
  // whatever is focused in that page.
  auto edit = [view](const char* command) {
    return [view, command] { webkit_web_view_execute_editing_command(view, command); };
  };
  const auto ctrl = GDK_CONTROL_MASK;
  const auto ctrl_shift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);

  GtkWidget* edit_menu = submenu("_Edit");
  item(edit_menu, "_Undo", GDK_KEY_z, ctrl, edit(WEBKIT_EDITING_COMMAND_UNDO));
  item(edit_menu, "_Redo", GDK_KEY_z, ctrl_shift, edit(WEBKIT_EDITING_COMMAND_REDO));
  separator(edit_menu);
  item(edit_menu, "Cu_t", GDK_KEY_x, ctrl, edit(WEBKIT_EDITING_COMMAND_CUT));
  item(edit_menu, "_Copy", GDK_KEY_c, ctrl, edit(WEBKIT_EDITING_COMMAND_COPY));
  item(edit_menu, "_Paste", GDK_KEY_v, ctrl, edit(WEBKIT_EDITING_COMMAND_PASTE));
  item(edit_menu, "Select _All", GDK_KEY_a, ctrl, edit(WEBKIT_EDITING_COMMAND_SELECT_ALL));

  GtkWidget* window_menu = submenu("_Window");
  GtkWindow* window = GTK_WINDOW(w->window);
  // This custom id reaches the menu handler through menu_event; the host itself does not open the
  // window.
  item(window_menu, "_New Window", GDK_KEY_n, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK),
       [this] { menu_event("tessaryn_new_window"); });
  separator(window_menu);
  // Minimize and Maximize have no shortcut, so they act only when clicked.
  item(window_menu, "Mi_nimize", 0, GdkModifierType(0), [window] { gtk_window_iconify(window); });
  item(window_menu, "_Maximize", 0, GdkModifierType(0), [window] {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  });
  // gtk_window_close behaves like the title bar's close button (a delete event), not an immediate
  // destroy.
  item(window_menu, "_Close Window", GDK_KEY_w, ctrl, [window] { gtk_window_close(window); });
  separator(window_menu);
  // Ctrl+Q itself belongs to the page, which leaves it to a focused terminal's shell.
  item(window_menu, "_Quit", GDK_KEY_q, ctrl, [this] { request_quit(*this, 0); });

  GtkWidget* help_menu = submenu("_Help");
  // The temporary label string lives until the call returns, and GTK keeps its own copy of the
  // label.
  item(help_menu, ("_About " + options.product_name).c_str(), 0, GdkModifierType(0),
       [this, window] { show_about(window); });
  return bar;
}

void Host::Impl::show_about(GtkWindow* parent) {
  // The identifier doubles as the themed icon name for the logo, and nullptr ends the property
  // list.
  gtk_show_about_dialog(parent, "program-name", options.product_name.c_str(), "version",
                        options.version.c_str(), "logo-icon-name", options.identifier.c_str(),
                        nullptr);
}

}  // namespace tessaryn
