// The window manager: secondary windows showing the embedded interface, named
// "tessaryn-win-{index}-{short}", sized with lower bounds, placed in a cascade from the
// window the user is working in, plus listing and titling of the open windows.
// Everything goes through AppHandle, so this module never touches GTK.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/command.h"
#include "core/result.h"

namespace tessaryn {

// Shared by `window_create` and the menu's "New Window": every request takes the next
// index (fetch-and-add), whether or not the window is then created.
struct WindowManagerState {
  std::atomic<uint64_t> next_window_index{1};
};

// Builds a secondary window on `route` (absent, blank, "/" or "/index.html": the entry
// page) and answers its label, or "Failed to create Tessaryn window: {host error}".
// Blocks until the host has built the window; call it from a worker, or from the main
// thread only when the AppHandle implementation allows re-entry there.
Result<std::string> create_secondary_window(AppHandle& app, uint64_t index,
                                            std::optional<std::string> route,
                                            std::optional<std::string> title,
                                            std::optional<double> width,
                                            std::optional<double> height);

// `window_create`, `window_list_labels`, `window_set_title`, in this order, all tasks.
// `app` must outlive the rows.
std::vector<CommandRow> window_commands(std::shared_ptr<WindowManagerState> state, AppHandle& app);

// The pieces of the rules above, exposed for tests and for the host's menu path.
namespace window_rules {

// "index.html?window=secondary" or "index.html?uri={percent-encoded}&window=secondary".
std::string page_for_route(const std::optional<std::string>& route);
// Unreserved bytes (letters, digits, "-._~") kept; every other byte as %XX (uppercase).
std::string percent_encode(std::string_view text);
// "tessaryn-win-{index}-{text before the first hyphen of uuid}" ("win" if that is empty).
std::string label_for(uint64_t index, std::string_view uuid);
// ((index mod 8) + 1) * 28.
int32_t cascade_offset(uint64_t index);
// Anchor position plus the offset on both axes, saturating at INT32_MAX.
WindowPosition cascade_position(WindowPosition anchor, uint64_t index);

}  // namespace window_rules

}  // namespace tessaryn
