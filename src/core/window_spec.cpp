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

Result<void> validate_window_spec(const WindowSpec& spec) {
  if (!is_valid_window_label(spec.label)) {
    return fail("a window label uses letters, digits, '-', '/', ':' and '_' (got `" + spec.label +
                "`)");
  }
  if (!is_relative_page(spec.page)) {
    return fail("a window shows a page of the application (got `" + spec.page + "`)");
  }
  for (double extent : {spec.width, spec.height, spec.min_width, spec.min_height}) {
    if (!(extent >= 1 && extent <= kMaxWindowExtent)) {
      return fail("a window's sizes are from 1 to 32767 pixels");
    }
  }
  if (spec.min_width > spec.width || spec.min_height > spec.height) {
    return fail("a window's minimum size is larger than its size");
  }
  return {};
}

}  // namespace tessaryn
