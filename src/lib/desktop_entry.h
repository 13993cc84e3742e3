// The desktop entry that integrates Tessaryn with the desktop's application menu, and the
// launcher script that starts the installed copy.
#pragma once

#include <string>
#include <string_view>

namespace tessaryn {

// The 13-line entry with `command` as the launch command (followed by " %U").
std::string render_desktop_entry(std::string_view command);

// Two lines: the launcher finds the installed executable through $HOME when it runs.
inline constexpr std::string_view kLauncherScript =
    "#!/usr/bin/env bash\n"
    "exec \"$HOME/.local/share/tessaryn/tessaryn-desktop\" \"$@\"\n";

}  // namespace tessaryn
