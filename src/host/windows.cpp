// The window table: the web context, building a window with its web view, and tearing
// it down when it is destroyed.
#include <algorithm>

#include "host/host_impl.h"
#include "host/plugins.h"

namespace tessaryn {

// Builds the shared context and settings once, on the first build_window; later calls return at
// once. A persistent data manager is used when web_data_dir is set (the cache directory is
// optional); otherwise an ephemeral one is used.
void Host::Impl::ensure_context() {
  if (context) return;
  WebKitWebsiteDataManager* data = nullptr;
  if (options.web_data_dir) {
    data = webkit_website_data_manager_new(
        "base-data-directory", options.web_data_dir->c_str(), "base-cache-directory",
        options.web_cache_dir ? options.web_cache_dir->c_str() : nullptr, nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  context = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager, so this one is released.
  g_object_unref(data);
  // The scheme is served by serve_scheme with this Impl as data. It is also registered as secure
  // and CORS-enabled with the security manager.
  webkit_web_context_register_uri_scheme(context, std::string(Host::kScheme).c_str(),
                                         &Impl::serve_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security,
                                                        std::string(Host::kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(Host::kScheme).c_str());
  settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, options.developer_extras);
  if (options.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    // Each automation session is labelled with the product name. Its create-web-view requests get
    // the main window's view if that window exists, otherwise the first view in the table, or null
    // when there are no windows.
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer data) {
                       auto* impl = static_cast<Impl*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, impl->options.product_name.c_str());
                       webkit_automation_session_set_application_info(s, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(
                           s, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             auto* i = static_cast<Impl*>(d);
                             if (HostWindow* m = i->find(i->options.main_window.label))
                               return m->view;
                             if (!i->windows.empty()) return i->windows.begin()->second->view;
                             return nullptr;
                           }),
                           impl);
                     }),
                     this);
  }
}

// The exiting, validation and duplicate-label checks all run before anything is created, so a
// refused call builds nothing. Every signal gets the raw w.get() pointer as data. The map holds
// the unique_ptr from the end of this function until window_destroyed takes it out.
Result<void> Host::Impl::build_window(const WindowSpec& params) {
  // The exit has begun (a second launch may still ask for a window).
  if (exiting) return fail("the application is closing");
  if (auto valid = validate_window_spec(params); !valid) return fail(valid.error());
  if (windows.contains(params.label)) {
    return fail("a window labelled `" + params.label + "` already exists");
  }
  ensure_context();

  auto w = std::make_unique<HostWindow>();
  w->label = params.label;
  w->impl = this;
  w->content = webkit_user_content_manager_new();
  g_signal_connect(w->content,
                   (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(&Impl::on_script_message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content,
                                                                         kMessageHandler, nullptr);
  // The script is injected at document start into every frame, but only for URLs matching
  // start_origin.
  std::string pattern = start_origin + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      page_script(token, params.label).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);

  w->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, "user-content-manager",
      w->content, "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w.get());
  g_signal_connect(w->view, "permission-request", G_CALLBACK(&Impl::on_permission), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated),
                   w.get());
  g_signal_connect(w->view, "close", G_CALLBACK(&Impl::on_view_close), w.get());
  // These two handlers keep last_press current for start_window_drag.
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(&Impl::on_button_press), w.get());
  g_signal_connect(w->view, "button-release-event", G_CALLBACK(&Impl::on_button_release), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, params.title.c_str());
  gtk_window_set_default_size(window, static_cast<gint>(params.width),
                              static_cast<gint>(params.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<gint>(params.min_width);
  hints.min_height = static_cast<gint>(params.min_height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(window, params.decorations);
  gtk_window_set_icon_name(window, options.identifier.c_str());
  if (params.position) {
    // Positions arrive in physical pixels; GTK places windows in logical ones.
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    // A factor below 1 is treated as 1. Example: a position of (2000, 1000) at scale 2 moves the
    // window to (1000, 500).
    const gint scale = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
    gtk_window_move(window, params.position->x / scale, params.position->y / scale);
  } else {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window, accel);
  // Ctrl+Alt+N works while the menu bar is hidden and while the web view has focus.
  GClosure* closure = g_cclosure_new(
      G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) -> gboolean {
        static_cast<Impl*>(data)->menu_event("tessaryn_new_window");
        return TRUE;
      }),
      this, nullptr);
  gtk_accel_group_connect(accel, GDK_KEY_n, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK),
                          GTK_ACCEL_VISIBLE, closure);
  w->menubar = build_menu(w.get(), accel);
  // The window now holds the accel group, so this reference is dropped.
  g_object_unref(accel);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), w->menubar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window), box);
  g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::on_window_destroy), w.get());
  attach_window_plugins(*this, *w);

  std::string page = params.page;
  while (!page.empty() && page.front() == '/') page.erase(page.begin());
  std::string url = start_origin + "/" + page;
  w->start_url = url;
  webkit_web_view_load_uri(w->view, url.c_str());

  // Before setup has run, only the contents are shown, so the window appears later with everything
  // inside already visible.
  if (setup_done) {
    gtk_widget_show_all(w->window);
  } else {
    gtk_widget_show_all(box);  // the window itself appears once setup has run
  }
  pipe.add_window(params.label);
  {
    std::lock_guard lock(labels_mutex);
    labels.insert(params.label);
  }
  windows.emplace(params.label, std::move(w));
  return {};
}

void Host::Impl::on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  gtk_widget_destroy(w->window);
}

void Host::Impl::on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<HostWindow*>(data);
  w->impl->window_destroyed(w->label);
}

// A label missing from the table, for example on a second destroy, returns at once. The unique_ptr
// taken from the map keeps the HostWindow alive until this function ends, so the disconnects below
// can still use its pointer.
void Host::Impl::window_destroyed(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  std::unique_ptr<HostWindow> w = std::move(it->second);
  windows.erase(it);
  {
    std::lock_guard lock(labels_mutex);
    labels.erase(label);
  }
  pipe.remove_window(label);
  // Disconnects every handler whose data is this HostWindow, so the view and content manager
  // cannot call into it once it is freed at the end of this function.
  g_signal_handlers_disconnect_by_data(w->view, w.get());
  g_signal_handlers_disconnect_by_data(w->content, w.get());
  webkit_user_content_manager_unregister_script_message_handler(w->content, kMessageHandler);
  g_object_unref(w->content);
  if (on_event) on_event(RunEvent{RunEventKind::WindowDestroyed, label});
  // The main loop ends when the last window is gone.
  if (windows.empty() && loop) g_main_loop_quit(loop);
  // Emitters that waited on this window may go on.
  drain_events();
}

}  // namespace tessaryn
