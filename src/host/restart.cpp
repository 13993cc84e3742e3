#include "host/restart.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/process.h"

namespace tessaryn {

std::vector<std::string> restart_command(const std::vector<std::string>& args) {
  std::string program;
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
    program = appimage;
  } else {
    std::error_code ec;
    program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // A replaced executable reads as "path (deleted)"; the new file is at the path.
    constexpr std::string_view kDeleted = " (deleted)";
    if (program.ends_with(kDeleted)) program.resize(program.size() - kDeleted.size());
  }
  std::vector<std::string> argv{std::move(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

void start_after_exit(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return;
  std::vector<char*> args = c_string_array(argv);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child != 0) return;
  // Child: only async-signal-safe calls from here on.
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  ::setsid();
  for (int i = 0; i < 1000 && ::getppid() == parent; ++i) {
    timespec ts{0, 10 * 1000 * 1000};
    ::nanosleep(&ts, nullptr);
  }
  ::execv(args[0], args.data());
  ::_exit(127);
}

}  // namespace tessaryn
