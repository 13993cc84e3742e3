/*
 * Sets FD_CLOEXEC on a descriptor, skipping the write when the flag is already set.
 */
#include "core/fd.h"

#include <fcntl.h>

namespace tessaryn {

bool set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace tessaryn
