#include "host/host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "core/uuid.h"
#include "host/event_pipe.h"
#include "host/policy.h"

#if __has_include("host/assets.h")
#include "host/assets.h"
#define TESSARYN_HAVE_ASSETS 1
#endif

namespace tessaryn {

namespace {

constexpr const char* kMessageHandler = "tessaryn";
// Script calls a window may have running at once before the next batch waits.
constexpr int kMaxBatchesInFlight = 4;

// ---- main-thread hand-off ----

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Runs fn on the main thread: at once when called there, otherwise at default priority
// (above redraw, unlike an idle source).
void invoke_on_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                             new std::function<void()>(std::move(fn)), delete_posted);
}

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref<T>>;

// The page script: the IPC global of our origin. It is injected at document start into
// frames of our origin only; the token proves to the native side that a message comes
// from a frame that received this script.
std::string page_script(const std::string& token, const std::string& label) {
  static const std::string_view kTemplate = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__TESSARYN_IPC__')) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.@HANDLER@;
  if (!handler) return;
  const token = @TOKEN@;
  const label = @LABEL@;
  const listeners = new Map();
  function invoke(cmd, args) {
    let message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message = { token, cmd: String(cmd), bytes: true };
      } else {
        message = { token, cmd: String(cmd), args: args === undefined ? {} : args };
      }
      return handler.postMessage(message).then((r) => {
        if (r && r.ok === true) return r.value;
        throw (r && typeof r.error === 'string') ? r.error : 'IPC channel closed';
      });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
  }
  function listen(event, handler) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    const entry = { handler };
    set.add(entry);
    return () => { set.delete(entry); };
  }
  function deliver(batch) {
    const events = JSON.parse(batch);
    for (const e of events) {
      const set = listeners.get(e.event);
      if (!set) continue;
      for (const entry of Array.from(set)) {
        if (!set.has(entry)) continue;
        try { entry.handler({ event: e.event, payload: e.payload }); }
        catch (err) { console.error(err); }
      }
    }
  }
  Object.defineProperty(window, '__TESSARYN_IPC__', {
    value: Object.freeze({ invoke, listen, label }), writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, '__TESSARYN_DELIVER__', {
    value: deliver, writable: false, configurable: false, enumerable: false
  });
})();)JS";
  std::string out(kTemplate);
  auto put = [&out](std::string_view key, const std::string& value) {
    out.replace(out.find(key), key.size(), value);
  };
  put("@HANDLER@", kMessageHandler);
  put("@TOKEN@", dump_json(token));
  put("@LABEL@", dump_json(label));
  return out;
}

GdkWindowEdge edge_from(std::string_view direction, bool& ok) {
  static const std::pair<std::string_view, GdkWindowEdge> table[] = {
      {"North", GDK_WINDOW_EDGE_NORTH},         {"South", GDK_WINDOW_EDGE_SOUTH},
      {"East", GDK_WINDOW_EDGE_EAST},           {"West", GDK_WINDOW_EDGE_WEST},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST}, {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
  };
  for (const auto& [name, edge] : table) {
    if (name == direction) {
      ok = true;
      return edge;
    }
  }
  ok = false;
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

AssetLoader default_assets() {
#ifdef TESSARYN_HAVE_ASSETS
  return [](std::string_view path) -> std::optional<HostAsset> {
    auto a = load_asset(path);
    if (!a) return std::nullopt;
    return HostAsset{std::move(a->body), std::move(a->mime)};
  };
#else
  return [](std::string_view) -> std::optional<HostAsset> { return std::nullopt; };
#endif
}

}  // namespace

// ---- media types ----

std::string media_type_for_path(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  for (const auto& [ext, type] : table) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

// ---- the host ----

struct HostWindow {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* menubar = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GdkEvent* last_press = nullptr;  // the primary-button press that may start a drag
  Host::Impl* impl = nullptr;
  int batches_in_flight = 0;

  ~HostWindow() {
    if (last_press) gdk_event_free(last_press);
  }
};

// A pending reply to a page's call. Holds the reply and the message's JS context; both
// are released on the main thread only.
struct ReplyBox {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  bool sent = false;

  ReplyBox(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ReplyBox(const ReplyBox&) = delete;
  ReplyBox& operator=(const ReplyBox&) = delete;
  ~ReplyBox() {
    auto* r = reply;
    auto* c = context;
    const bool answered = sent;
    invoke_on_main([r, c, answered] {
      // A call that lost its answer rejects rather than leaving the page waiting.
      if (!answered) {
        GRef<JSCValue> v(jsc_value_new_from_json(c, R"({"ok":false,"error":"IPC call was dropped"})"));
        if (v) webkit_script_message_reply_return_value(r, v.get());
      }
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

  // Main thread only.
  void send(const std::string& json_text) {
    if (sent) return;
    sent = true;
    GRef<JSCValue> value(jsc_value_new_from_json(context, json_text.c_str()));
    if (value) {
      webkit_script_message_reply_return_value(reply, value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply, "IPC reply could not be built");
    }
  }
};

std::string reply_text(const Result<Json>& result) {
  Json envelope = Json::object();
  if (result) {
    envelope["ok"] = true;
    envelope["value"] = *result;
  } else {
    envelope["ok"] = false;
    envelope["error"] = result.error();
  }
  return dump_json(envelope);
}

struct Host::Impl {
  HostOptions options;
  const Dispatcher& dispatcher;
  std::thread::id main_thread;
  std::string token = uuid_v4_simple() + uuid_v4_simple();
  std::vector<std::string> own_origins;
  std::string start_origin;  // where pages are loaded from
  HostAcl acl;

  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  GMainLoop* loop = nullptr;

  // Main thread only.
  std::map<std::string, std::unique_ptr<HostWindow>> windows;
  bool setup_done = false;
  bool exiting = false;
  std::function<void(const std::string&)> menu_handler;
  std::function<void(const RunEvent&)> on_event;

  // Any thread.
  std::mutex labels_mutex;
  std::set<std::string> labels;
  EventPipe pipe;

  Impl(HostOptions o, const Dispatcher& d)
      : options(std::move(o)), dispatcher(d), main_thread(std::this_thread::get_id()),
        acl(options.granted_host_commands) {
    if (options.dev_server_origin) {
      own_origins.push_back(*options.dev_server_origin);
      start_origin = *options.dev_server_origin;
    } else {
      own_origins.emplace_back(Host::kOrigin);
      start_origin = std::string(Host::kOrigin);
    }
    if (!options.assets) options.assets = default_assets();
  }

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  template <class T>
  T on_main_sync(std::function<T()> fn) {
    if (on_main()) return fn();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    invoke_on_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    return future.get();
  }

  HostWindow* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // ---- scheme ----

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Impl*>(data)->serve(request);
  }

  void serve(WebKitURISchemeRequest* request) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = std::string(Host::kOrigin) + "/";
    if (!uri_has_origin(uri, Host::kOrigin)) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Unknown host");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    std::string_view rest = uri.size() > prefix.size() ? uri.substr(prefix.size()) : "";
    rest = rest.substr(0, rest.find_first_of("?#"));
    // The asset set decodes percent escapes itself.
    std::string path(rest);
    if (path.empty()) path = "index.html";

    std::optional<HostAsset> asset = options.assets(path);
    int status = 200;
    std::string body;
    std::string type;
    if (asset) {
      body = std::move(asset->body);
      type = asset->mime.empty() ? media_type_for_path(path) : asset->mime;
    } else {
      status = 404;
      body = "Not Found";
      type = "text/plain; charset=utf-8";
    }
    // The stream reads straight from the decompressed body, which it then frees.
    auto* owned = new std::string(std::move(body));
    const gsize size = owned->size();
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), status,
                                          status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (!options.content_security_policy.empty()) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  options.content_security_policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // ---- IPC ----

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<HostWindow*>(data);
    w->impl->handle_message(w, value, reply);
    return TRUE;
  }

  void handle_message(HostWindow* w, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto box = std::make_shared<ReplyBox>(reply, jsc_value_get_context(value));
    char* raw = jsc_value_to_json(value, 0);
    Result<Json> message = parse_json(raw ? raw : "null");
    g_free(raw);
    std::string cmd;
    if (message && message->is_object()) cmd = string_member(*message, "cmd").value_or("");

    // Only a page of our origin that received the page script may call.
    const char* view_uri = webkit_web_view_get_uri(w->view);
    const bool from_us = message && message->is_object() && view_uri &&
                         uri_has_any_origin(view_uri, own_origins) &&
                         string_member(*message, "token") == token;
    if (!from_us || cmd.empty()) {
      box->send(reply_text(fail("Command " + cmd + " not allowed from this page")));
      return;
    }

    std::optional<Json> args;
    if (!message->contains("bytes")) {
      const Json* a = member(*message, "args");
      args = a ? *a : Json::object();
    }

    if (is_host_command(cmd)) {
      box->send(reply_text(host_command(w, cmd, args)));
      return;
    }

    dispatcher.dispatch(Invocation{cmd, std::move(args), w->label},
                        [this, box](Result<Json> result) {
                          if (on_main()) {
                            box->send(reply_text(result));
                            return;
                          }
                          std::string text = reply_text(result);
                          invoke_on_main([box, text = std::move(text)] { box->send(text); });
                        });
  }

  // ---- host window controls ----

  Result<Json> host_command(HostWindow* w, const std::string& cmd, const std::optional<Json>& args) {
    static const std::set<std::string, std::less<>> known = {
        "host_window_start_dragging", "host_window_start_resize_dragging",
        "host_window_minimize",       "host_window_maximize",
        "host_window_unmaximize",     "host_window_toggle_maximize",
        "host_window_close",          "host_window_is_maximized",
        "host_window_is_focused",
    };
    if (!known.contains(cmd)) return fail("Command " + cmd + " not found");
    if (auto allowed = acl.check(cmd); !allowed) return fail(allowed.error());
    GtkWindow* window = GTK_WINDOW(w->window);

    if (cmd == "host_window_start_dragging" || cmd == "host_window_start_resize_dragging") {
      if (!w->last_press) return fail("No pointer button is held down on this window");
      GdkEventButton* press = &w->last_press->button;
      if (cmd == "host_window_start_dragging") {
        gtk_window_begin_move_drag(window, static_cast<gint>(press->button),
                                   static_cast<gint>(press->x_root),
                                   static_cast<gint>(press->y_root), press->time);
      } else {
        Args a(cmd, args ? &*args : nullptr);
        auto direction = a.required<std::string>("direction");
        if (!direction) return fail(direction.error());
        bool ok = false;
        GdkWindowEdge edge = edge_from(*direction, ok);
        if (!ok) {
          return fail("invalid args `direction` for command `" + cmd + "`: unknown direction " +
                      *direction);
        }
        gtk_window_begin_resize_drag(window, edge, static_cast<gint>(press->button),
                                     static_cast<gint>(press->x_root),
                                     static_cast<gint>(press->y_root), press->time);
      }
      // The window manager owns the pointer now; the release will not reach us.
      gdk_event_free(w->last_press);
      w->last_press = nullptr;
      return Json(nullptr);
    }
    if (cmd == "host_window_minimize") {
      gtk_window_iconify(window);
    } else if (cmd == "host_window_maximize") {
      gtk_window_maximize(window);
    } else if (cmd == "host_window_unmaximize") {
      gtk_window_unmaximize(window);
    } else if (cmd == "host_window_toggle_maximize") {
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
    } else if (cmd == "host_window_close") {
      gtk_window_close(window);
    } else if (cmd == "host_window_is_maximized") {
      return Json(static_cast<bool>(gtk_window_is_maximized(window)));
    } else if (cmd == "host_window_is_focused") {
      return Json(static_cast<bool>(gtk_window_is_active(window)));
    }
    return Json(nullptr);
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<HostWindow*>(data);
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
      if (w->last_press) gdk_event_free(w->last_press);
      w->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    }
    return FALSE;
  }

  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<HostWindow*>(data);
    if (event->button == GDK_BUTTON_PRIMARY && w->last_press) {
      gdk_event_free(w->last_press);
      w->last_press = nullptr;
    }
    return FALSE;
  }

  // ---- navigation, permissions, crashes ----

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<HostWindow*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    switch (decide_navigation(uri ? uri : "", webkit_navigation_action_is_user_gesture(nav),
                              new_window, w->impl->own_origins)) {
      case NavigationVerdict::Allow:
        webkit_policy_decision_use(decision);
        return TRUE;
      case NavigationVerdict::OpenExternal:
        open_external(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case NavigationVerdict::Ignore:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
  }

  static void open_external(const char* uri) {
    if (auto r = spawn_detached({"xdg-open", uri}); !r) {
      std::fprintf(stderr, "[Host] could not open %s: %s\n", uri, r.error().c_str());
    }
  }

  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
    return FALSE;  // the engine's default handling
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* w = static_cast<HostWindow*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    std::fprintf(stderr, "[Host] web process of window %s %s; reloading\n", w->label.c_str(),
                 reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                    : "crashed");
    w->batches_in_flight = 0;
    webkit_web_view_reload(view);
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<HostWindow*>(data);
    gtk_widget_destroy(w->window);
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<HostWindow*>(data);
    w->impl->window_destroyed(w->label);
  }

  void window_destroyed(const std::string& label) {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    std::unique_ptr<HostWindow> w = std::move(it->second);
    windows.erase(it);
    {
      std::lock_guard lock(labels_mutex);
      labels.erase(label);
    }
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(w->content, w.get());
    webkit_user_content_manager_unregister_script_message_handler(w->content, kMessageHandler);
    g_object_unref(w->content);
    if (on_event) on_event(RunEvent{RunEventKind::WindowDestroyed, label});
    if (windows.empty() && loop) g_main_loop_quit(loop);
    // Batches that were waiting on this window may go on.
    drain_events();
  }

  // ---- menu ----

  void menu_event(const std::string& id) {
    if (menu_handler) menu_handler(id);
  }

  GtkWidget* build_menu(HostWindow* w, GtkAccelGroup* accel) {
    GtkWidget* bar = gtk_menu_bar_new();
    auto submenu = [&](const char* title) {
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
      if (key != 0) {
        // Shown only: the shortcut itself is handled by the web view or the accel group.
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(mi))), key, mods);
      }
      auto* fn = new std::function<void()>(std::move(action));
      g_signal_connect_data(mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                              (*static_cast<std::function<void()>*>(d))();
                            }),
                            fn, +[](gpointer d, GClosure*) { delete static_cast<std::function<void()>*>(d); },
                            GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    };
    auto separator = [](GtkWidget* menu) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    };
    WebKitWebView* view = w->view;
    auto edit = [view](const char* command) { return [view, command] {
      webkit_web_view_execute_editing_command(view, command);
    }; };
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
    item(window_menu, "_New Window", GDK_KEY_n, GdkModifierType(GDK_CONTROL_MASK | GDK_MOD1_MASK),
         [this] { menu_event("tessaryn_new_window"); });
    separator(window_menu);
    item(window_menu, "Mi_nimize", 0, GdkModifierType(0), [window] { gtk_window_iconify(window); });
    item(window_menu, "_Maximize", 0, GdkModifierType(0), [window] {
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
    });
    item(window_menu, "_Close Window", GDK_KEY_w, ctrl, [window] { gtk_window_close(window); });

    GtkWidget* help_menu = submenu("_Help");
    item(help_menu, ("_About " + options.product_name).c_str(), 0, GdkModifierType(0),
         [this, window] { show_about(window); });
    return bar;
  }

  void show_about(GtkWindow* parent) {
    gtk_show_about_dialog(parent, "program-name", options.product_name.c_str(), "version",
                          options.version.c_str(), "logo-icon-name", options.identifier.c_str(),
                          nullptr);
  }

  // ---- windows ----

  void ensure_context() {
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
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context, std::string(Host::kScheme).c_str(),
                                           &Impl::serve_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(Host::kScheme).c_str());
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
      g_signal_connect(context, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, impl->options.product_name.c_str());
                         webkit_automation_session_set_application_info(s, info);
                         webkit_application_info_unref(info);
                         g_signal_connect(s, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                            auto* i = static_cast<Impl*>(d);
                                            if (HostWindow* m = i->find(i->options.main_window.label)) return m->view;
                                            if (!i->windows.empty()) return i->windows.begin()->second->view;
                                            return nullptr;
                                          }),
                                          impl);
                       }),
                       this);
    }
  }

  Result<void> build_window(const WindowSpec& params) {
    if (params.label.empty()) return fail("a window label must not be empty");
    if (windows.contains(params.label)) {
      return fail("a window labelled `" + params.label + "` already exists");
    }
    ensure_context();

    auto w = std::make_unique<HostWindow>();
    w->label = params.label;
    w->impl = this;
    w->content = webkit_user_content_manager_new();
    g_signal_connect(w->content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(&Impl::on_script_message), w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kMessageHandler,
                                                                          nullptr);
    std::string pattern = start_origin + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        page_script(token, params.label).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, "user-content-manager",
                                           w->content, "is-controlled-by-automation",
                                           options.automation ? TRUE : FALSE, nullptr));
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w.get());
    g_signal_connect(w->view, "permission-request", G_CALLBACK(&Impl::on_permission), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), w.get());
    g_signal_connect(w->view, "close", G_CALLBACK(&Impl::on_view_close), w.get());
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(&Impl::on_button_press), w.get());
    g_signal_connect(w->view, "button-release-event", G_CALLBACK(&Impl::on_button_release), w.get());

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_title(window, params.title.c_str());
    gtk_window_set_default_size(window, static_cast<gint>(params.width), static_cast<gint>(params.height));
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
    g_object_unref(accel);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), w->menubar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(w->window), box);
    g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::on_window_destroy), w.get());

    std::string page = params.page;
    while (!page.empty() && page.front() == '/') page.erase(page.begin());
    std::string url = start_origin + "/" + page;
    webkit_web_view_load_uri(w->view, url.c_str());

    if (setup_done) {
      gtk_widget_show_all(w->window);
    } else {
      gtk_widget_show_all(box);  // the window itself appears once setup has run
    }
    {
      std::lock_guard lock(labels_mutex);
      labels.insert(params.label);
    }
    windows.emplace(params.label, std::move(w));
    return {};
  }

  // ---- events ----

  void push_event(std::optional<std::string> target, const std::string& event, Json payload,
                  std::function<void()> delivered) {
    Json message = Json::object();
    message["event"] = event;
    message["payload"] = std::move(payload);
    QueuedEvent queued{std::move(target), dump_json(message), std::move(delivered)};
    if (pipe.push(std::move(queued), !on_main())) {
      invoke_on_main([this] { drain_events(); });
    }
  }

  struct BatchCall {
    Impl* impl;
    std::string label;
    std::shared_ptr<std::vector<QueuedEvent>> batch;
    std::shared_ptr<int> remaining;
  };

  static void on_batch_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<BatchCall> call(static_cast<BatchCall*>(data));
    GError* error = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (v) g_object_unref(v);
    if (error) g_error_free(error);
    Impl* impl = call->impl;
    if (HostWindow* w = impl->find(call->label); w && w->batches_in_flight > 0) --w->batches_in_flight;
    if (--*call->remaining == 0) impl->pipe.finish(*call->batch);
    impl->drain_events();
  }

  // Main thread: hands queued events to the pages while every window has room.
  void drain_events() {
    if (exiting) return;
    for (;;) {
      for (auto& [label, w] : windows) {
        if (w->batches_in_flight >= kMaxBatchesInFlight) return;  // resumes on completion
      }
      auto batch = std::make_shared<std::vector<QueuedEvent>>(pipe.take_batch());
      if (batch->empty()) return;
      auto remaining = std::make_shared<int>(1);  // held until every call is issued
      for (auto& [label, w] : windows) {
        const char* uri = webkit_web_view_get_uri(w->view);
        if (!uri || !uri_has_any_origin(uri, own_origins)) continue;
        std::string text = batch_for_window(*batch, label);
        if (text.empty()) continue;
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&builder, "{sv}", "b", g_variant_new_string(text.c_str()));
        ++*remaining;
        ++w->batches_in_flight;
        webkit_web_view_call_async_javascript_function(
            w->view, "if (window.__TESSARYN_DELIVER__) window.__TESSARYN_DELIVER__(b);",
            static_cast<gssize>(-1), g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
            &Impl::on_batch_done, new BatchCall{this, label, batch, remaining});
      }
      if (--*remaining == 0) pipe.finish(*batch);
    }
  }

  // ---- signals ----

  static gboolean on_unix_signal(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->loop) g_main_loop_quit(impl->loop);
    return G_SOURCE_CONTINUE;
  }
};

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Host::~Host() {
  impl_->pipe.close();
  for (auto& [label, w] : impl_->windows) {
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    g_signal_handlers_disconnect_by_data(w->view, w.get());
    g_signal_handlers_disconnect_by_data(w->content, w.get());
    gtk_widget_destroy(w->window);
    g_object_unref(w->content);
  }
  impl_->windows.clear();
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

Result<std::unique_ptr<Host>> Host::create(HostOptions options, const Dispatcher& dispatcher) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("cannot open a display: GTK could not be initialised");
  }
  auto impl = std::make_unique<Impl>(std::move(options), dispatcher);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  std::unique_ptr<Host> host(new Host(std::move(impl)));
  if (auto r = host->impl_->build_window(host->impl_->options.main_window); !r) {
    return fail(r.error());
  }
  return host;
}

void Host::set_menu_handler(std::function<void(const std::string& id)> handler) {
  impl_->menu_handler = std::move(handler);
}

void Host::run(const std::function<void()>& setup, std::function<void(const RunEvent&)> on_event) {
  impl_->on_event = std::move(on_event);
  g_unix_signal_add(SIGTERM, &Impl::on_unix_signal, impl_.get());
  g_unix_signal_add(SIGINT, &Impl::on_unix_signal, impl_.get());
  g_unix_signal_add(SIGHUP, &Impl::on_unix_signal, impl_.get());
  if (setup) setup();
  impl_->setup_done = true;
  for (auto& [label, w] : impl_->windows) gtk_widget_show(w->window);
  if (!impl_->windows.empty()) g_main_loop_run(impl_->loop);
  impl_->exiting = true;
  impl_->pipe.close();
  if (impl_->on_event) impl_->on_event(RunEvent{RunEventKind::Exit, {}});
}

void Host::quit() { g_main_loop_quit(impl_->loop); }

void Host::post(std::function<void()> fn) { invoke_on_main(std::move(fn)); }

void Host::emit_all(const std::string& event, Json payload, std::function<void()> delivered) {
  impl_->push_event(std::nullopt, event, std::move(payload), std::move(delivered));
}

bool Host::emit_to(const std::string& label, const std::string& event, Json payload) {
  {
    std::lock_guard lock(impl_->labels_mutex);
    if (!impl_->labels.contains(label)) return false;
  }
  impl_->push_event(label, event, std::move(payload), {});
  return true;
}

std::vector<std::string> Host::window_labels() {
  std::lock_guard lock(impl_->labels_mutex);
  return {impl_->labels.begin(), impl_->labels.end()};
}

std::optional<bool> Host::window_is_focused(const std::string& label) {
  return impl_->on_main_sync<std::optional<bool>>([this, label]() -> std::optional<bool> {
    HostWindow* w = impl_->find(label);
    if (!w) return std::nullopt;
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w->window)));
  });
}

std::optional<WindowPosition> Host::window_outer_position(const std::string& label) {
  return impl_->on_main_sync<std::optional<WindowPosition>>([this, label]() -> std::optional<WindowPosition> {
    HostWindow* w = impl_->find(label);
    if (!w || !gtk_widget_get_realized(w->window)) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    const gint scale = gdk_window_get_scale_factor(gdk);
    return WindowPosition{static_cast<int32_t>(frame.x * scale), static_cast<int32_t>(frame.y * scale)};
  });
}

Result<void> Host::create_window(const WindowSpec& params) {
  return impl_->on_main_sync<Result<void>>([this, params] { return impl_->build_window(params); });
}

void Host::hide_menu_bar(const std::string& label) {
  impl_->on_main_sync<bool>([this, label] {
    if (HostWindow* w = impl_->find(label)) gtk_widget_hide(w->menubar);
    return true;
  });
}

void Host::focus_window(const std::string& label) {
  impl_->on_main_sync<bool>([this, label] {
    if (HostWindow* w = impl_->find(label)) {
      gtk_window_present(GTK_WINDOW(w->window));
      gtk_widget_grab_focus(GTK_WIDGET(w->view));
    }
    return true;
  });
}

std::optional<Result<void>> Host::set_window_title(const std::string& label, const std::string& title) {
  return impl_->on_main_sync<std::optional<Result<void>>>(
      [this, label, title]() -> std::optional<Result<void>> {
        HostWindow* w = impl_->find(label);
        if (!w) return std::nullopt;
        gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
        return Result<void>{};
      });
}

void Host::set_decorations(const std::string& label, bool decorated) {
  impl_->on_main_sync<bool>([this, label, decorated] {
    if (HostWindow* w = impl_->find(label)) gtk_window_set_decorated(GTK_WINDOW(w->window), decorated);
    return true;
  });
}

}  // namespace tessaryn
