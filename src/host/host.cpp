// The host's life cycle and its AppHandle face: creating the host, running the event
// loop, and the window queries and commands that workers hand to the main thread.
#include "host/host.h"

#include <glib-unix.h>

#include <csignal>

#include "core/uuid.h"
#include "host/assets.h"
#include "host/host_impl.h"
#include "host/plugins.h"

namespace tessaryn {

namespace {

// How long the exit waits for the web engine to write what pages stored and end.
constexpr std::chrono::milliseconds kEngineExitBound{2500};

// Wraps load_asset so that a missing asset answers nullopt and a found one moves its body and MIME
// type into a HostAsset.
AssetLoader default_assets() {
  return [](std::string_view path) -> std::optional<HostAsset> {
    auto a = load_asset(path);
    if (!a) return std::nullopt;
    return HostAsset{std::move(a->body), std::move(a->mime)};
  };
}

}  // namespace

// The token is two simple UUIDs joined. Exactly one origin counts as the app's own: the dev
// server's when one is set, else Host::kOrigin, and the start page opens on that same origin.
Host::Impl::Impl(HostOptions o, const Dispatcher& d)
    : options(std::move(o)),
      dispatcher(d),
      main_thread(std::this_thread::get_id()),
      token(uuid_v4_simple() + uuid_v4_simple()),
      acl(options.granted_host_commands) {
  // drain_events drops the queued events of any window whose URI has no origin in own_origins, so
  // with a dev server only its pages receive events.
  if (options.dev_server_origin) {
    own_origins.push_back(*options.dev_server_origin);
    start_origin = *options.dev_server_origin;
  } else {
    own_origins.emplace_back(Host::kOrigin);
    start_origin = std::string(Host::kOrigin);
  }
  // Only filled in when the options bring no loader of their own.
  if (!options.assets) options.assets = default_assets();
}

// ---- signals ----

gboolean Host::Impl::on_unix_signal(gpointer data) {
  // Runs in the loop, not in the signal handler. The first signal quits as the user
  // would (pages asked, bounded); a second ends the loop at once. Once the exit has
  // begun, a signal ends the wait for the web engine.
  auto* impl = static_cast<Impl*>(data);
  if (impl->exiting) {
    g_main_loop_quit(impl->loop);
  } else {
    quit_on_signal(*impl);
  }
  // Continuing keeps the source installed, so a second signal reaches this handler too.
  return G_SOURCE_CONTINUE;
}

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The pipe is closed first, letting go of every queued and in-flight event. The stall timer is
// removed because it holds a raw Impl pointer. Handlers whose data is the window are disconnected
// before the window is destroyed, so destroy does not call them with a window being torn down. The
// content widget's extra reference is dropped last.
Host::~Host() {
  impl_->pipe.close();
  if (impl_->stall_timer) g_source_remove(impl_->stall_timer);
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

// GTK must be initialised and the main queue opened before the Impl exists. A failure to build the
// main window ends creation with that window's error, and the half-built host is destroyed.
Result<std::unique_ptr<Host>> Host::create(HostOptions options, const Dispatcher& dispatcher) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("cannot open a display: GTK could not be initialised");
  }
  open_main_queue();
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

// Order matters: signal sources first, then the caller's setup, then plugins, and only then are
// the windows shown, so setup and plugins act before any window appears.
void Host::run(const std::function<void()>& setup, std::function<void(const RunEvent&)> on_event) {
  impl_->on_event = std::move(on_event);
  g_unix_signal_add(SIGTERM, &Impl::on_unix_signal, impl_.get());
  g_unix_signal_add(SIGINT, &Impl::on_unix_signal, impl_.get());
  g_unix_signal_add(SIGHUP, &Impl::on_unix_signal, impl_.get());
  if (setup) setup();
  start_plugins(*impl_);
  impl_->setup_done = true;
  for (auto& [label, w] : impl_->windows) gtk_widget_show(w->window);
  // With no window the loop never runs, and the exit steps below follow at once.
  if (!impl_->windows.empty()) g_main_loop_run(impl_->loop);
  // Work handed over from other threads from now on is dropped: nothing runs GTK or
  // WebKit off the main thread, and no worker waits for a loop that has ended.
  close_main_queue();
  // From here on, exiting stops drain_events and the stall check, and a further signal quits the
  // loop instead of asking the pages.
  impl_->exiting = true;
  impl_->pipe.close();
  // The engine ends while the exit clean-up runs.
  impl_->release_engine();
  if (impl_->on_event) impl_->on_event(RunEvent{RunEventKind::Exit, {}});
  impl_->wait_for_engine(kEngineExitBound);
}

void Host::quit() { g_main_loop_quit(impl_->loop); }

void Host::post(std::function<void()> fn) { invoke_on_main(std::move(fn)); }

// No target and no owner: every window gets the event, and a stalled window does not hold back
// `delivered`.
void Host::emit_all(const std::string& event, Json payload, std::function<void()> delivered) {
  impl_->push_event(std::nullopt, event, std::move(payload), std::move(delivered));
}

// The owner window keeps holding back `delivered` even while stalled, which paces the emitter; the
// stream lets drop_stream discard what is still queued.
void Host::emit_all_paced(const std::string& owner, const std::string& event, Json payload,
                          std::function<void()> delivered, const std::string& stream) {
  impl_->push_event(std::nullopt, event, std::move(payload), std::move(delivered), owner, stream);
}

void Host::drop_stream(const std::string& stream) { impl_->pipe.drop_stream(stream); }

// The label set is read under its own mutex, so this works from any thread; an unknown label
// answers false without queueing anything.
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
  // on_main_sync runs the lambda on the main thread; its second argument is the answer when the
  // lambda does not run there.
  return impl_->on_main_sync<std::optional<bool>>(
      [this, label]() -> std::optional<bool> {
        HostWindow* w = impl_->find(label);
        if (!w) return std::nullopt;
        return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w->window)));
      },
      std::nullopt);
}

std::optional<WindowPosition> Host::window_outer_position(const std::string& label) {
  return impl_->on_main_sync<std::optional<WindowPosition>>(
      [this, label]() -> std::optional<WindowPosition> {
        HostWindow* w = impl_->find(label);
        // An unrealised window has no GdkWindow and so no frame to read.
        if (!w || !gtk_widget_get_realized(w->window)) return std::nullopt;
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        const gint scale = gdk_window_get_scale_factor(gdk);
        // Frame extents come in logical pixels and are scaled to device pixels: a frame at x 100
        // on a scale-2 monitor answers 200.
        return WindowPosition{static_cast<int32_t>(frame.x * scale),
                              static_cast<int32_t>(frame.y * scale)};
      },
      std::nullopt);
}

Result<void> Host::create_window(const WindowSpec& params) {
  return impl_->on_main_sync<Result<void>>([this, params] { return impl_->build_window(params); },
                                           fail("the application is closing"));
}

void Host::hide_menu_bar(const std::string& label) {
  // The true answer only gives on_main_sync a value; an unknown label does nothing.
  impl_->on_main_sync<bool>(
      [this, label] {
        if (HostWindow* w = impl_->find(label)) gtk_widget_hide(w->menubar);
        return true;
      },
      false);
}

void Host::focus_window(const std::string& label) {
  impl_->on_main_sync<bool>(
      [this, label] {
        if (HostWindow* w = impl_->find(label)) {
          // The window is presented, then the web view takes focus, so that keys go to the page.
          gtk_window_present(GTK_WINDOW(w->window));
          gtk_widget_grab_focus(GTK_WIDGET(w->view));
        }
        return true;
      },
      false);
}

std::optional<Result<void>> Host::set_window_title(const std::string& label,
                                                   const std::string& title) {
  return impl_->on_main_sync<std::optional<Result<void>>>(
      [this, label, title]() -> std::optional<Result<void>> {
        HostWindow* w = impl_->find(label);
        // An unknown window answers nullopt, apart from the success value.
        if (!w) return std::nullopt;
        gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
        return Result<void>{};
      },
      std::nullopt);
}

void Host::set_decorations(const std::string& label, bool decorated) {
  impl_->on_main_sync<bool>(
      [this, label, decorated] {
        if (HostWindow* w = impl_->find(label))
          gtk_window_set_decorated(GTK_WINDOW(w->window), decorated);
        return true;
      },
      false);
}

}  // namespace tessaryn
