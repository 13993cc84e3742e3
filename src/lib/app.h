// The application run function: assembles the desktop application (state objects,
// command table, menu, hooks) and runs the GUI event loop. Does not return.
#pragma once

namespace tessaryn {

[[noreturn]] void run_application();

}  // namespace tessaryn
