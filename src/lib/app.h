// The application run function: assembles the desktop application (state objects,
// command table, menu, hooks) and runs the GUI event loop. Does not return.
#pragma once

#include <string>
#include <vector>

namespace tessaryn {

// The command line as the process entry reads it. Flags are whole arguments compared
// exactly (no prefixes, no "=value", no combined short options); argument 0 takes no part.
struct LaunchFlags {
  std::vector<std::string> args;  // every argument after the program path, in order
  bool install = false;           // "--install" or "--integrate"
  bool appimage_extract = false;  // "--appimage-extract"
  bool mcp = false;               // "--mcp": the protocol server on standard input/output
  bool automation = false;        // "--automation"; honoured by test builds only
};

LaunchFlags parse_launch_flags(int argc, const char* const* argv);

// `flags` as main parsed them: the automation switch, and the arguments a restart
// passes on.
[[noreturn]] void run_application(const LaunchFlags& flags);

}  // namespace tessaryn
