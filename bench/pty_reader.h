// Reading a PTY's output the way the terminal benchmarks' bare baselines do.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tessaryn::bench {

// Reads the master side until the terminal side has closed (EIO once the program has
// ended), handing each read to `take`; waits in poll while nothing is there.
template <class Take>
void read_pty_until_closed(int master, Take&& take) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      take(std::string_view(buffer, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      pollfd p{master, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

}  // namespace tessaryn::bench
