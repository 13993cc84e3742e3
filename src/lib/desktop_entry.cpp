/*
 * Produces the desktop-entry text for the application menu; only the launch command varies between
 * calls.
 */
#include "lib/desktop_entry.h"

namespace tessaryn {

std::string render_desktop_entry(std::string_view command) {
  std::string entry =
      "[Desktop Entry]\n"
      "Version=1.0\n"
      "Type=Application\n"
      "Name=Tessaryn\n"
      "GenericName=Tessaryn Business Operating System\n"
      "Comment=Tessaryn Desktop Workspace (CRM, Telephony, Builder, Workflows)\n";
  entry += "Exec=";
  entry += command;
  // The %U code lets the desktop append the URLs or files it opens, including links of the scheme
  // registered below.
  entry += " %U\n";
  entry +=
      "Icon=tessaryn\n"
      "Terminal=false\n"
      "Categories=Development;Office;Utility;\n"
      "StartupNotify=true\n"
      "StartupWMClass=tessaryn-desktop\n"
      "MimeType=x-scheme-handler/tessaryn;\n";
  return entry;
}

}  // namespace tessaryn
