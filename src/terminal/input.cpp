// The shell's input: terminal_send_input's write to the PTY master.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/io_error.h"
#include "terminal/session.h"

namespace tessaryn::terminal_detail {

// The master is non-blocking: while the shell does not drain its input this waits in
// poll, and gives up once the session has ended (a write blocked in the kernel would not
// wake when the shell goes).
Result<Json> write_input(Session& session, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(session.master.get(), p, left);
    if (n >= 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(last_os_error());
    if (session.ended) return fail(os_error_text(EIO));
    pollfd waiting{session.master.get(), POLLOUT, 0};
    ::poll(&waiting, 1, 100);
  }
  return Json(nullptr);
}

}  // namespace tessaryn::terminal_detail
