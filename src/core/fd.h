// Descriptor helpers: an owning wrapper, close-on-exec for descriptors that libraries
// open without it, and closing everything above the standard streams in a child.
#pragma once

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace tessaryn {

// Owns one descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (if any) and owns `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Marks the descriptor close-on-exec; false (errno set) when it cannot.
bool set_cloexec(int fd);

// Closes every descriptor from `lowest` up. Raw system calls only, so it is safe in a
// child between fork (or clone) and exec. Kernels before 5.9 lack close_range: the
// descriptors up to the open-file limit are then closed one by one.
__attribute__((no_sanitize_address, no_sanitize_undefined)) inline void close_descriptors_from(
    int lowest) {
  if (::syscall(SYS_close_range, lowest, ~0U, 0) == 0) return;
  struct rlimit limit {};
  long top = 65536;
  if (::syscall(SYS_getrlimit, RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(top)) {
    top = static_cast<long>(limit.rlim_cur);
  }
  for (long fd = lowest; fd < top; ++fd) ::syscall(SYS_close, fd);
}

}  // namespace tessaryn
