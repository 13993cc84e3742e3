// What a window is built from, the one set of window defaults, and the one check every
// window passes before the host builds it (the main window, `window_create`'s secondary
// windows and the page's host_window_create alike).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tessaryn {

// Inner sizes in logical pixels: what a window opens at unless asked otherwise, the
// least it may shrink to, and the most X11 can describe (the host converts sizes to int).
inline constexpr double kDefaultWindowWidth = 1400;
inline constexpr double kDefaultWindowHeight = 900;
inline constexpr double kMinWindowWidth = 900;
inline constexpr double kMinWindowHeight = 600;
inline constexpr double kMaxWindowExtent = 32767;
inline constexpr std::string_view kDefaultWindowTitle = "Tessaryn";

struct WindowPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const WindowPosition&) const = default;
};

struct WindowSpec {
  std::string label;
  std::string page;  // relative to the interface origin, e.g. "index.html?window=secondary"
  std::string title = std::string(kDefaultWindowTitle);
  double width = kDefaultWindowWidth;
  double height = kDefaultWindowHeight;
  double min_width = kMinWindowWidth;
  double min_height = kMinWindowHeight;
  std::optional<WindowPosition> position;  // physical pixels; none = centred on the screen
  bool decorations = false;
};

// A rectangle in logical pixels: a window's outer place or a monitor's work area.
struct WindowRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowRect&) const = default;
};

// The share of a work area that a window too large for it is shrunk to, in each direction.
inline constexpr double kWorkAreaShare = 0.9;

// Where a window of `width` x `height` opens on a monitor's work area (what is left of
// the monitor after panels and docks): at that size when it fits, else at most 90% of the
// work area in each direction (never larger than asked); centred on the work area either
// way.
WindowRect fit_to_work_area(int width, int height, const WindowRect& work_area);
// Whether `rect` lies wholly inside `area`.
bool lies_within(const WindowRect& rect, const WindowRect& area);

// Letters, digits, '-', '_', '/' and ':', and not empty.
bool is_valid_window_label(std::string_view label);
// A page of our own origin: a relative address with no scheme and no host.
bool is_relative_page(std::string_view page);
// Whether a window plan can be built: a valid label, a relative page, finite sizes from 1 to
// kMaxWindowExtent and a minimum no larger than the size. The error says what is wrong.
Result<void> validate_window_spec(const WindowSpec& plan);

}  // namespace tessaryn
