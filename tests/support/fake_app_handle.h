// A stand-in for the desktop host in unit tests: records every event, simulates a table
// of windows (focus, position, title) and lets a test wait for events or hold back
// delivery to exercise backpressure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_handle.h"

namespace tessaryn::testing {

// An application handle with one window, "main", that takes every window request without
// doing anything: for benchmarks that only look at the events a subsystem emits (they
// implement emit_all).
class EventSinkAppHandle : public AppHandle {
 public:
  bool emit_to(const std::string&, const std::string&, Json) override { return false; }
  std::vector<std::string> window_labels() override { return {"main"}; }
  std::optional<bool> window_is_focused(const std::string&) override { return true; }
  std::optional<WindowPosition> window_outer_position(const std::string&) override { return {}; }
  Result<void> create_window(const WindowSpec&) override { return {}; }
  void hide_menu_bar(const std::string&) override {}
  void focus_window(const std::string&) override {}
  std::optional<Result<void>> set_window_title(const std::string&, const std::string&) override {
    return std::nullopt;
  }
};

struct RecordedEvent {
  std::string target;  // "*" for emit_all, else the window label
  std::string event;
  Json payload;
};

struct FakeWindow {
  bool focused = false;
  std::optional<WindowPosition> position;
  std::string title;
  WindowSpec params;
  bool menu_bar_hidden = false;
};

class FakeAppHandle : public AppHandle {
 public:
  FakeAppHandle();  // starts with one window, "main"

  void emit_all(const std::string& event, Json payload,
                std::function<void()> delivered = {}) override;
  bool emit_to(const std::string& label, const std::string& event, Json payload) override;
  std::vector<std::string> window_labels() override;
  std::optional<bool> window_is_focused(const std::string& label) override;
  std::optional<WindowPosition> window_outer_position(const std::string& label) override;
  Result<void> create_window(const WindowSpec& params) override;
  void hide_menu_bar(const std::string& label) override;
  void focus_window(const std::string& label) override;
  std::optional<Result<void>> set_window_title(const std::string& label,
                                               const std::string& title) override;

  // --- test controls ---
  std::map<std::string, FakeWindow> windows;  // guarded by mutex()
  std::mutex& mutex() { return mutex_; }
  void add_window(const std::string& label, bool focused = false);
  void remove_window(const std::string& label);
  std::optional<std::string> fail_create;  // next create_window fails with this text

  std::vector<RecordedEvent> events();  // a copy
  std::vector<RecordedEvent> events_named(const std::string& name);
  void clear_events();
  // Waits until pred(all events so far) is true; false on time-out.
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Called for every event as it is emitted (on the emitting thread), before recording.
  std::function<void(const RecordedEvent&)> on_event;

  // When held, `delivered` callbacks are queued instead of run; release() runs them.
  void hold_delivery(bool hold);
  size_t release_delivery();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  bool hold_ = false;
  std::vector<std::function<void()>> held_;
};

}  // namespace tessaryn::testing
