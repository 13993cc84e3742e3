/*
 * Checks window plans and places windows on a monitor's work area. validate_window_spec tests the
 * label, then the page, then the sizes, and returns the first failure's message. fit_to_work_area
 * and lies_within work on integer rectangles.
 */
#include "core/window_spec.h"

#include <algorithm>
#include <cmath>

namespace tessaryn {

bool is_valid_window_label(std::string_view label) {
  if (label.empty()) return false;
  return std::ranges::all_of(label, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '/' || c == ':';
  });
}

bool is_relative_page(std::string_view page) {
  // Addresses that start with "//" or a backslash count as not relative, even though they contain
  // no colon.
  if (page.starts_with("//") || page.starts_with("\\")) return false;
  const size_t stop = page.find_first_of("/?#");
  const size_t colon = page.find(':');
  return colon == std::string_view::npos || (stop != std::string_view::npos && stop < colon);
}

WindowRect fit_to_work_area(int width, int height, const WindowRect& work_area) {
  WindowRect r{0, 0, width, height};
  if (width > work_area.width || height > work_area.height) {
    const auto share = [](int extent) {
      // Takes the floor of 90% of the extent and never goes below 1, so a 1000-pixel work area
      // gives 900.
      return std::max(1, static_cast<int>(std::floor(extent * kWorkAreaShare)));
    };
    r.width = std::min(width, share(work_area.width));
    r.height = std::min(height, share(work_area.height));
  }
  // Centres the window, with integer division: a 1400-wide window on a 1920-wide area starting at
  // x gets x + 260.
  r.x = work_area.x + std::max(0, (work_area.width - r.width) / 2);
  r.y = work_area.y + std::max(0, (work_area.height - r.height) / 2);
  return r;
}

bool lies_within(const WindowRect& rect, const WindowRect& area) {
  // 64-bit sums: saved places come from a file and may be anything an int holds.
  const auto right = [](const WindowRect& r) { return int64_t{r.x} + r.width; };
  const auto bottom = [](const WindowRect& r) { return int64_t{r.y} + r.height; };
  return rect.width > 0 && rect.height > 0 && rect.x >= area.x && rect.y >= area.y &&
         right(rect) <= right(area) && bottom(rect) <= bottom(area);
}

Result<void> validate_window_spec(const WindowSpec& plan) {
  if (!is_valid_window_label(plan.label)) {
    return fail("a window label uses letters, digits, '-', '/', ':' and '_' (got `" + plan.label +
                "`)");
  }
  if (!is_relative_page(plan.page)) {
    return fail("a window shows a page of the application (got `" + plan.page + "`)");
  }
  for (double extent : {plan.width, plan.height, plan.min_width, plan.min_height}) {
    // The test is written as a negated range so that NaN, which fails every comparison, is refused
    // as well.
    if (!(extent >= 1 && extent <= kMaxWindowExtent)) {
      return fail("a window's sizes are from 1 to 32767 pixels");
    }
  }
  if (plan.min_width > plan.width || plan.min_height > plan.height) {
    return fail("a window's minimum size is larger than its size");
  }
  return {};
}

}  // namespace tessaryn
