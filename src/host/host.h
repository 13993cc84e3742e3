// Our desktop host on GTK 3 + WebKitGTK 4.1: the event loop, the window table (one web
// view per window), the "tessaryn" scheme that serves the embedded interface, the IPC
// channel behind the page global `window.__TESSARYN_IPC__`, events, the menu, the
// permission policy and the host window controls.
//
// Threads: create(), run() and the hooks run on the main thread. The AppHandle methods
// may be called from any thread; from a worker they are handed to the main thread and,
// where an answer is needed, the worker waits for it (the main thread never waits on a
// worker).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/command.h"
#include "core/result.h"

namespace tessaryn {

struct HostAsset {
  std::string body;
  std::string mime;
};
using AssetLoader = std::function<std::optional<HostAsset>(std::string_view path)>;

struct HostOptions {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowSpec main_window;
  // The Content-Security-Policy header sent with every response of our scheme.
  std::string content_security_policy;
  // When set, pages load from this origin (a development server, e.g.
  // "http://localhost:3000") instead of the embedded assets.
  std::optional<std::string> dev_server_origin;
  // Host commands the interface may call.
  std::vector<std::string> granted_host_commands;
  // Lets WebKitWebDriver drive the application (test builds with --automation only).
  bool automation = false;
  // Fake microphone and camera for headless tests.
  bool mock_capture_devices = false;
  // Enables the web inspector.
  bool developer_extras = false;
  // Serves paths of the "tessaryn" scheme; defaults to the embedded asset set.
  AssetLoader assets;
  // Where the web engine keeps cookies and local storage; none: a private session.
  std::optional<std::string> web_data_dir;
  std::optional<std::string> web_cache_dir;
  // Self-update: the manifest's address and the key packages must be signed with (base64
  // of the key file). Test builds (`automation_build`) may take both from the environment.
  std::string update_endpoint;
  std::string update_public_key;
  bool automation_build = false;
  // How long a page has to answer "host:close-requested" before silence counts as
  // agreement. Test builds may shorten it with TESSARYN_CLOSE_ANSWER_MS.
  unsigned close_answer_ms = 2000;
  // Where the main window's size, place and maximised state are kept; none: not kept.
  std::optional<std::string> window_state_file;
};

// Events of the run loop, delivered on the main thread.
enum class RunEventKind { WindowDestroyed, Exit };
struct RunEvent {
  RunEventKind kind;
  std::string label;  // the window, for WindowDestroyed
};

class Host : public AppHandle {
 public:
  // The scheme and origin of the embedded interface.
  static constexpr std::string_view kScheme = "tessaryn";
  static constexpr std::string_view kOrigin = "tessaryn://localhost";

  // Initialises GTK and WebKit and opens the main window (not yet shown). The error is
  // the reason the host could not be built (no display, for example).
  static Result<std::unique_ptr<Host>> create(HostOptions options, const Dispatcher& dispatcher);
  ~Host() override;

  // Menu items with custom ids (and their accelerators) call this on the main thread.
  void set_menu_handler(std::function<void(const std::string& id)> handler);
  // Runs `setup` once, shows the windows and runs the event loop until the last window
  // has closed or quit() was called; `on_event` sees every window destruction (windows
  // still open when the loop ends are closed then) and, last, the exit. Before it
  // returns, the web engine gets up to 2.5 s to write what pages stored and end.
  void run(const std::function<void()>& setup, std::function<void(const RunEvent&)> on_event);
  // Ends the event loop (any thread).
  void quit();
  // Runs fn on the main thread: at once when called there, otherwise queued (also before
  // the loop runs: it runs once the loop starts). Once the loop has ended, work from
  // other threads is dropped without running, and the window queries below answer as
  // for a window that is gone (create_window fails) instead of waiting.
  void post(std::function<void()> fn);

  // AppHandle
  void emit_all(const std::string& event, Json payload,
                std::function<void()> delivered = {}) override;
  void emit_all_paced(const std::string& owner, const std::string& event, Json payload,
                      std::function<void()> delivered, const std::string& stream) override;
  void drop_stream(const std::string& stream) override;
  bool emit_to(const std::string& label, const std::string& event, Json payload) override;
  std::vector<std::string> window_labels() override;
  std::optional<bool> window_is_focused(const std::string& label) override;
  std::optional<WindowPosition> window_outer_position(const std::string& label) override;
  Result<void> create_window(const WindowSpec& params) override;
  void hide_menu_bar(const std::string& label) override;
  void focus_window(const std::string& label) override;
  std::optional<Result<void>> set_window_title(const std::string& label,
                                               const std::string& title) override;

  // After run(): the exit code host_process_exit asked for (0 otherwise), and whether
  // host_process_restart (or an installed update) asked for a new process.
  int exit_code() const;
  bool restart_requested() const;

  // Removes a window's native title bar and border.
  void set_decorations(const std::string& label, bool decorated);

  struct Impl;

 private:
  explicit Host(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The Content-Type the scheme sends for a path (by extension).
std::string media_type_for_path(std::string_view path);

}  // namespace tessaryn
