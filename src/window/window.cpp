#include "window/window.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/uuid.h"

namespace tessaryn {
namespace {

constexpr double kDefaultWidth = 1400;
constexpr double kDefaultHeight = 900;
constexpr double kMinWidth = 900;
constexpr double kMinHeight = 600;
// X11 cannot describe a larger window, and the host converts sizes to int: a huge
// width from the page must not turn into an out-of-range conversion.
constexpr double kMaxExtent = 32767;
constexpr const char* kDefaultTitle = "Tessaryn";

// White space as Unicode defines it, in UTF-8, so that a route or title pasted with a
// no-break space around it is trimmed like one with plain blanks.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_space(std::string_view s) {
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (ascii_space(s.front())) {
      s.remove_prefix(1);
      changed = true;
      continue;
    }
    for (auto w : kWideSpaces) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        changed = true;
        break;
      }
    }
  }
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (ascii_space(s.back())) {
      s.remove_suffix(1);
      changed = true;
      continue;
    }
    for (auto w : kWideSpaces) {
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        changed = true;
        break;
      }
    }
  }
  return s;
}

double clamp_extent(std::optional<double> given, double fallback, double lower) {
  if (!given) return fallback;
  double v = *given;
  if (std::isnan(v)) return lower;
  return std::clamp(v, lower, kMaxExtent);
}

// The anchor is the window the user works in: the first focused one, else "main".
std::optional<std::string> find_anchor(AppHandle& app) {
  auto labels = app.window_labels();
  for (const auto& label : labels) {
    if (app.window_is_focused(label).value_or(false)) return label;
  }
  if (std::ranges::find(labels, "main") != labels.end()) return std::string("main");
  return std::nullopt;
}

}  // namespace

namespace window_rules {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string page_for_route(const std::optional<std::string>& route) {
  std::string_view trimmed = route ? trim_space(*route) : std::string_view{};
  if (trimmed.empty() || trimmed == "/" || trimmed == "/index.html") {
    return "index.html?window=secondary";
  }
  return "index.html?uri=" + percent_encode(trimmed) + "&window=secondary";
}

std::string label_for(uint64_t index, std::string_view uuid) {
  std::string_view shortid = uuid.substr(0, uuid.find('-'));
  if (shortid.empty()) shortid = "win";
  return "tessaryn-win-" + std::to_string(index) + "-" + std::string(shortid);
}

int32_t cascade_offset(uint64_t index) { return static_cast<int32_t>((index % 8 + 1) * 28); }

WindowPosition cascade_position(WindowPosition anchor, uint64_t index) {
  int64_t d = cascade_offset(index);
  auto add = [d](int32_t v) {
    return static_cast<int32_t>(
        std::min<int64_t>(int64_t{v} + d, std::numeric_limits<int32_t>::max()));
  };
  return {add(anchor.x), add(anchor.y)};
}

}  // namespace window_rules

Result<std::string> create_secondary_window(AppHandle& app, uint64_t index,
                                            std::optional<std::string> route,
                                            std::optional<std::string> title,
                                            std::optional<double> width,
                                            std::optional<double> height) {
  WindowSpec spec;
  spec.label = window_rules::label_for(index, uuid_v4());
  spec.page = window_rules::page_for_route(route);
  std::string_view trimmed_title = title ? trim_space(*title) : std::string_view{};
  spec.title = trimmed_title.empty() ? std::string(kDefaultTitle) : std::string(trimmed_title);
  spec.width = clamp_extent(width, kDefaultWidth, kMinWidth);
  spec.height = clamp_extent(height, kDefaultHeight, kMinHeight);
  spec.min_width = kMinWidth;
  spec.min_height = kMinHeight;
  spec.decorations = false;
  if (auto anchor = find_anchor(app)) {
    if (auto pos = app.window_outer_position(*anchor)) {
      spec.position = window_rules::cascade_position(*pos, index);
    }
  }
  // No position: the host centres the window on the screen.

  if (auto built = app.create_window(spec); !built) {
    return fail("Failed to create Tessaryn window: " + built.error());
  }
  app.hide_menu_bar(spec.label);
  app.focus_window(spec.label);
  return spec.label;
}

std::vector<CommandRow> window_commands(std::shared_ptr<WindowManagerState> state, AppHandle& app) {
  std::vector<CommandRow> rows;

  rows.push_back({"window_create", CommandExec::Task,
                  [state, &app](const Args& args, const CallContext&) -> Result<Json> {
                    // Every key is decoded before the counter moves: a rejected call
                    // runs no part of the command.
                    auto uri = args.optional<std::string>("uri");
                    if (!uri) return fail(uri.error());
                    auto path = args.optional<std::string>("path");
                    if (!path) return fail(path.error());
                    auto title = args.optional<std::string>("title");
                    if (!title) return fail(title.error());
                    auto width = args.optional<double>("width");
                    if (!width) return fail(width.error());
                    auto height = args.optional<double>("height");
                    if (!height) return fail(height.error());

                    uint64_t index = state->next_window_index.fetch_add(1);
                    auto route = *uri ? *uri : *path;
                    auto label = create_secondary_window(app, index, std::move(route),
                                                         std::move(*title), *width, *height);
                    if (!label) return fail(label.error());
                    return Json(*label);
                  }});

  rows.push_back({"window_list_labels", CommandExec::Task,
                  [&app](const Args&, const CallContext&) -> Result<Json> {
                    auto labels = app.window_labels();
                    std::ranges::sort(labels);  // std::string compares bytes as unsigned
                    return Json(labels);
                  }});

  rows.push_back({"window_set_title", CommandExec::Task,
                  [&app](const Args& args, const CallContext&) -> Result<Json> {
                    auto label = args.optional<std::string>("label");
                    if (!label) return fail(label.error());
                    auto title = args.required<std::string>("title");
                    if (!title) return fail(title.error());
                    auto outcome = app.set_window_title(label->value_or("main"), *title);
                    if (!outcome) return Json(false);
                    if (!*outcome) return fail(outcome->error());
                    return Json(true);
                  }});

  return rows;
}

}  // namespace tessaryn
