// The application handle: how subsystems reach windows and send events without knowing
// about GTK or WebKit. `host/` implements it for real; tests use FakeAppHandle
// (tests/support/fake_app_handle.h). Every method may be called from any thread; the
// real implementation hands the work to the main thread and, where an answer is needed,
// waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/window_spec.h"

namespace tessaryn {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to every open window. Events reach each window in the order they were
  // emitted. `delivered`, when given, runs once the event has been handed to every page
  // (or dropped because its window is gone); subsystems use it for backpressure.
  virtual void emit_all(const std::string& event, Json payload,
                        std::function<void()> delivered = {}) = 0;
  // Like emit_all, for output that belongs to the window `owner` (a terminal session's
  // window): a page that has stopped taking events holds back `delivered` only for its
  // own window's output, so other windows' emitters go on without it.
  // `stream`: the output stream the event belongs to (the session), for drop_stream.
  virtual void emit_all_paced(const std::string& owner, const std::string& event, Json payload,
                              std::function<void()> delivered, const std::string& stream) {
    (void)owner;
    (void)stream;
    emit_all(event, std::move(payload), std::move(delivered));
  }
  // Lets go of the events of `stream` not yet handed to any page (their `delivered` run):
  // the output a terminal's interrupt made moot. What a page has already got stays.
  virtual void drop_stream(const std::string& stream) { (void)stream; }
  // Sends an event to one window; false when no window has that label.
  virtual bool emit_to(const std::string& label, const std::string& event, Json payload) = 0;

  // Labels of all open web-view windows, in no particular order.
  virtual std::vector<std::string> window_labels() = 0;
  // Whether the window has keyboard focus; none when there is no such window or the
  // query fails.
  virtual std::optional<bool> window_is_focused(const std::string& label) = 0;
  // Outer position in physical pixels; none when unknown.
  virtual std::optional<WindowPosition> window_outer_position(const std::string& label) = 0;
  // Builds a window; the error is the host's own text.
  virtual Result<void> create_window(const WindowSpec& params) = 0;
  // Hides the menu bar and gives the window keyboard focus; failures are ignored.
  virtual void hide_menu_bar(const std::string& label) = 0;
  virtual void focus_window(const std::string& label) = 0;
  // none: no such window; otherwise the outcome of setting the title.
  virtual std::optional<Result<void>> set_window_title(const std::string& label,
                                                       const std::string& title) = 0;
};

}  // namespace tessaryn
