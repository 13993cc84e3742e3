// Internals of the host shared by its source files: the window record, the pending IPC
// reply and Host::Impl, whose members are defined by concern in host/*.cpp (the comment
// above each group names its file). Main thread only unless a member says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/json.h"
#include "host/event_pipe.h"
#include "host/host.h"
#include "host/policy.h"

namespace tessaryn {

struct PluginState;  // host/plugins.h

inline constexpr const char* kMessageHandler = "tessaryn";

// ---- main-thread hand-off (main_thread.cpp) ----

// Runs fn on the main thread: at once when called there; from any other thread it is
// always queued on the default main context at default priority (above redraw), also
// while no loop runs yet (it runs once the loop starts). After close_main_queue() work
// from other threads is dropped without running: what was still queued is released on
// the main thread, later work on the thread that posts it.
void invoke_on_main(std::function<void()> fn);
// Host::create, on the thread that will run the loop: that thread is the main thread and
// work is accepted.
void open_main_queue();
// Main thread, once the loop has ended.
void close_main_queue();

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref<T>>;

// ---- IPC (ipc.cpp) ----

// The page script: the IPC global of our origin, for the window `label`.
std::string page_script(const std::string& token, const std::string& label);

// The reply envelope a page's call receives: {"ok":true,"value":...} or {"ok":false,"error":...}.
std::string reply_text(const Result<Json>& result);
// The same envelope around a result that is JSON text already (not parsed again).
std::string reply_text(const Result<JsonText>& result);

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
  ~ReplyBox();

  // Main thread only.
  void send(const std::string& json_text);
};

// ---- the window record ----

struct HostWindow {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* menubar = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GdkEvent* last_press = nullptr;  // the primary-button press that may start a drag
  std::string start_url;           // the page the window was opened with
  bool shown_own_page = false;     // a page of our origin has committed in the main frame
  Host::Impl* impl = nullptr;

  ~HostWindow() {
    if (last_press) gdk_event_free(last_press);
  }
};

struct Host::Impl {
  HostOptions options;
  const Dispatcher& dispatcher;
  std::thread::id main_thread;
  std::string token;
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
  guint stall_timer = 0;                   // checks pages for stalls while batches are in flight
  std::vector<UniqueFd> engine_processes;  // pidfds of the engine's processes, at exit

  // Any thread.
  std::mutex labels_mutex;
  std::set<std::string> labels;
  EventPipe pipe;

  // The plug-ins' state (plugins.cpp); main thread only.
  std::shared_ptr<PluginState> plugins;

  // host.cpp
  Impl(HostOptions o, const Dispatcher& d);
  static gboolean on_unix_signal(gpointer data);

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Runs fn on the main thread and waits for its answer (any thread). Answers `gone`
  // when the work was dropped because the loop has ended.
  template <class T>
  T on_main_sync(std::function<T()> fn, T gone) {
    if (on_main()) return fn();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The work holds the only reference, so dropping it breaks the promise.
    invoke_on_main(
        [promise = std::move(promise), fn = std::move(fn)] { promise->set_value(fn()); });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return gone;  // the promise went with the dropped work
    }
  }

  HostWindow* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // ---- scheme (scheme.cpp) ----
  static void serve_scheme(WebKitURISchemeRequest* request, gpointer data);
  void serve(WebKitURISchemeRequest* request);

  // ---- IPC (ipc.cpp) ----
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
  void handle_message(HostWindow* w, JSCValue* value, WebKitScriptMessageReply* reply);

  // ---- the pointer press a window drag starts from (window_controls.cpp) ----
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data);

  // ---- navigation, permissions, crashes (navigation.cpp) ----
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static void open_external(const char* uri);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer data);

  // ---- menu (menu.cpp) ----
  void menu_event(const std::string& id);
  GtkWidget* build_menu(HostWindow* w, GtkAccelGroup* accel);
  void show_about(GtkWindow* parent);

  // ---- windows (windows.cpp) ----
  void ensure_context();
  Result<void> build_window(const WindowSpec& params);
  static void on_view_close(WebKitWebView*, gpointer data);
  static void on_window_destroy(GtkWidget*, gpointer data);
  void window_destroyed(const std::string& label);

  // ---- exit (shutdown.cpp) ----
  // Once the loop has ended: closes the web views still open and releases the web
  // context, so the engine's processes write what pages stored and end.
  void release_engine();
  // Runs the loop until the engine's processes have ended, at most `bound`.
  void wait_for_engine(std::chrono::milliseconds bound);

  // ---- events (events.cpp) ----
  void push_event(std::optional<std::string> target, const std::string& event, Json payload,
                  std::function<void()> delivered, std::optional<std::string> owner = {},
                  std::string stream = {});
  struct BatchCall {
    Impl* impl;
    std::string label;
    uint64_t batch_id;
    // A page's answer can come after the host is gone (its engine outlives it).
    std::weak_ptr<void> host_alive;
  };
  std::shared_ptr<void> alive = std::make_shared<char>();  // expires with the host
  static void on_batch_done(GObject* source, GAsyncResult* result, gpointer data);
  // Hands each window's queued events to its page while it has room in its budget.
  void drain_events();
  static gboolean on_stall_check(gpointer data);
};

}  // namespace tessaryn
