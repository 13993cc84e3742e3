// Starting this program again after it has shut down (host_process_restart, updates):
// the AppImage when running from one (APPIMAGE), else this executable's path, with the
// same arguments.
#pragma once

#include <string>
#include <vector>

namespace tessaryn {

// The program and arguments a restart runs: this program (as above) with `args`, the
// arguments it was started with after the program path.
std::vector<std::string> restart_command(const std::vector<std::string>& args);

// Forks a child that waits until this process has exited and then runs `argv`; call it
// last, right before _exit. The child keeps only the standard streams.
void start_after_exit(const std::vector<std::string>& argv);

}  // namespace tessaryn
