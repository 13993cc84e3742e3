/*
 * Simulates the host for tests with a window table keyed by label and an ordered event log, both
 * guarded by `mutex_`. Every recorded event notifies `cv_`, which lets `wait_for` re-check its
 * predicate. `delivered` callbacks either run at once or wait in `held_` until `release_delivery`,
 * and in both cases they run outside the lock.
 */
#include "fake_app_handle.h"

namespace tessaryn::testing {

FakeAppHandle::FakeAppHandle() { windows["main"] = FakeWindow{}; }

// `on_event` runs before the lock is taken. `delivered` runs only after the lock is released, so
// it may call back into the fake (for example `events()`) without deadlocking on the non-recursive
// mutex.
void FakeAppHandle::emit_all(const std::string& event, Json payload,
                             std::function<void()> delivered) {
  RecordedEvent ev{"*", event, std::move(payload)};
  if (on_event) on_event(ev);
  bool run_now = false;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(ev));
    if (delivered) {
      if (hold_) {
        held_.push_back(std::move(delivered));
      } else {
        run_now = true;
      }
    }
  }
  cv_.notify_all();
  if (run_now) delivered();
}

// An unknown label returns false before anything is recorded or passed to `on_event`. The lock is
// dropped around `on_event` so the hook may call into the fake.
bool FakeAppHandle::emit_to(const std::string& label, const std::string& event, Json payload) {
  RecordedEvent ev{label, event, std::move(payload)};
  {
    std::lock_guard lock(mutex_);
    if (!windows.contains(label)) return false;
  }
  if (on_event) on_event(ev);
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(ev));
  }
  cv_.notify_all();
  return true;
}

std::vector<std::string> FakeAppHandle::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Reverse order on purpose: callers must not rely on the host's order.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) out.push_back(it->first);
  return out;
}

std::optional<bool> FakeAppHandle::window_is_focused(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows.find(label);
  if (it == windows.end()) return std::nullopt;
  return it->second.focused;
}

std::optional<WindowPosition> FakeAppHandle::window_outer_position(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows.find(label);
  if (it == windows.end()) return std::nullopt;
  return it->second.position;
}

// `fail_create` is one-shot: it is cleared, so only the next call fails. A new window starts
// unfocused, with the spec's title and position.
Result<void> FakeAppHandle::create_window(const WindowSpec& params) {
  std::lock_guard lock(mutex_);
  if (fail_create) {
    auto text = *fail_create;
    fail_create.reset();
    return fail(text);
  }
  // The host's own check, so a subsystem's faulty plan fails here as it would there.
  if (auto valid = validate_window_spec(params); !valid) return fail(valid.error());
  // Duplicate labels are refused, so an existing window's state is never overwritten.
  if (windows.contains(params.label))
    return fail("a window with label `" + params.label + "` already exists");
  FakeWindow w;
  w.params = params;
  w.title = params.title;
  w.position = params.position;
  windows[params.label] = w;
  return {};
}

void FakeAppHandle::hide_menu_bar(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows.find(label); it != windows.end()) it->second.menu_bar_hidden = true;
}

// Afterwards exactly the named window is focused, or none if the label is unknown.
void FakeAppHandle::focus_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  for (auto& [l, w] : windows) w.focused = (l == label);
}

std::optional<Result<void>> FakeAppHandle::set_window_title(const std::string& label,
                                                            const std::string& title) {
  std::lock_guard lock(mutex_);
  auto it = windows.find(label);
  // `nullopt` tells "no such window" apart from a failed result.
  if (it == windows.end()) return std::nullopt;
  it->second.title = title;
  return Result<void>{};
}

void FakeAppHandle::add_window(const std::string& label, bool focused) {
  std::lock_guard lock(mutex_);
  // `operator[]` creates a default window for a new label; for an existing one only its focus flag
  // changes.
  windows[label].focused = focused;
}

void FakeAppHandle::remove_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows.erase(label);
}

std::vector<RecordedEvent> FakeAppHandle::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> FakeAppHandle::events_named(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_) {
    if (e.event == name) out.push_back(e);
  }
  return out;
}

void FakeAppHandle::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

bool FakeAppHandle::wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate runs under `mutex_` at the start and after each notify, so it must not call into
  // the fake.
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

void FakeAppHandle::hold_delivery(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

// `hold_` is left as it is, so callbacks queued while they run wait for the next release. The
// answer is how many callbacks ran.
size_t FakeAppHandle::release_delivery() {
  std::vector<std::function<void()>> todo;
  {
    std::lock_guard lock(mutex_);
    // The callbacks are swapped out under the lock and run without it, so they can emit again.
    todo.swap(held_);
  }
  for (auto& f : todo) f();
  return todo.size();
}

}  // namespace tessaryn::testing
