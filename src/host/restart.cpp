#include "host/restart.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tessaryn {

std::vector<std::string> restart_command() {
  std::vector<std::string> argv;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    argv.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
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
  if (argv.empty()) argv.emplace_back();
  argv[0] = program;
  return argv;
}

void start_after_exit(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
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
