/*
 * Opens secondary windows through the host and registers the `window_*` commands that pages call.
 * A new window gets a label made from a shared counter and a UUID, a page from its route, a size
 * clamped to the host's limits, and a position offset from the focused or "main" window. The
 * command rows capture the shared state by shared pointer but `app` by reference, so the host must
 * outlive them.
 */
#include "window/window.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/strings.h"
#include "core/uuid.h"

namespace tessaryn {
namespace {

// A size the page asks for, held between the window's minimum and the largest extent the
// host can build (a huge width must not turn into an out-of-range conversion).
double clamp_extent(std::optional<double> given, double fallback, double lower) {
  // No size given means the default. NaN means the minimum. Infinities clamp to the minimum or to
  // `kMaxWindowExtent`.
  if (!given) return fallback;
  double v = *given;
  if (std::isnan(v)) return lower;
  return std::clamp(v, lower, kMaxWindowExtent);
}

// The anchor is the window the user works in: the first focused one, else "main".
std::optional<std::string> find_anchor(AppHandle& app) {
  auto labels = app.window_labels();
  for (const auto& label : labels) {
    if (app.window_is_focused(label).value_or(false)) return label;
  }
  // With no focused window and no "main" window there is no anchor, and the host places the
  // window.
  if (std::ranges::find(labels, "main") != labels.end()) return std::string("main");
  return std::nullopt;
}

}  // namespace

namespace window_rules {

// Keeps only unreserved URL characters (letters, digits and - . _ ~). Every other byte, each byte
// of a multi-byte UTF-8 character included, becomes %XX in upper-case hex. Example: "/a b" becomes
// "%2Fa%20b".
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

// Example: " /settings " is trimmed, then gives "index.html?uri=%2Fsettings&window=secondary". An
// empty route, "/" or "/index.html" gives the plain page.
std::string page_for_route(const std::optional<std::string>& route) {
  std::string_view trimmed = route ? trim_whitespace(*route) : std::string_view{};
  if (trimmed.empty() || trimmed == "/" || trimmed == "/index.html") {
    return "index.html?window=secondary";
  }
  return "index.html?uri=" + percent_encode(trimmed) + "&window=secondary";
}

// Example: index 3 with uuid "1b4e28ba-2fa1-4c1d-..." gives "tessaryn-win-3-1b4e28ba". An empty
// prefix before the first '-' becomes "win".
std::string label_for(uint64_t index, std::string_view uuid) {
  std::string_view shortid = uuid.substr(0, uuid.find('-'));
  if (shortid.empty()) shortid = "win";
  return "tessaryn-win-" + std::to_string(index) + "-" + std::string(shortid);
}

// Cycles through 28 to 224 in steps of 28: index 0 gives 28, 7 gives 224, and 8 gives 28 again.
int32_t cascade_offset(uint64_t index) { return static_cast<int32_t>((index % 8 + 1) * 28); }

// Added in 64 bits and capped at the 32-bit maximum, so an anchor near that limit cannot overflow.
// Example: index 1 gives an offset of 56, so anchor (100, 50) becomes (156, 106).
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
  WindowSpec params;  // the window defaults, decorations off
  params.label = window_rules::label_for(index, uuid_v4());
  params.page = window_rules::page_for_route(route);
  std::string_view trimmed_title = title ? trim_whitespace(*title) : std::string_view{};
  // A blank or all-whitespace title keeps the default title.
  if (!trimmed_title.empty()) params.title = std::string(trimmed_title);
  params.width = clamp_extent(width, kDefaultWindowWidth, kMinWindowWidth);
  params.height = clamp_extent(height, kDefaultWindowHeight, kMinWindowHeight);
  if (auto anchor = find_anchor(app)) {
    // A known anchor whose position cannot be read also leaves the position unset.
    if (auto pos = app.window_outer_position(*anchor)) {
      params.position = window_rules::cascade_position(*pos, index);
    }
  }
  // No position: the host centres the window on the screen.

  if (auto built = app.create_window(params); !built) {
    return fail("Failed to create Tessaryn window: " + built.error());
  }
  // The menu bar and focus are only touched once the window exists.
  app.hide_menu_bar(params.label);
  app.focus_window(params.label);
  return params.label;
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

                    // fetch_add gives concurrent calls distinct indices. A window that then fails
                    // to build still uses up its index.
                    uint64_t index = state->next_window_index.fetch_add(1);
                    // "uri" wins whenever it is present, even as an empty string, which then leads
                    // to the plain page.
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
                    // Without a label the title goes to "main". An empty outer result answers
                    // false rather than an error; an error inside it is returned as a failure.
                    auto outcome = app.set_window_title(label->value_or("main"), *title);
                    if (!outcome) return Json(false);
                    if (!*outcome) return fail(outcome->error());
                    return Json(true);
                  }});

  return rows;
}

}  // namespace tessaryn
