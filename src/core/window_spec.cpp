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
  if (page.starts_with("//") || page.starts_with("\\")) return false;
  const size_t stop = page.find_first_of("/?#");
  const size_t colon = page.find(':');
  return colon == std::string_view::npos || (stop != std::string_view::npos && stop < colon);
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
