// The shell's input: terminal_send_input's write to the PTY master.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "core/io_error.h"
#include "terminal/session.h"

namespace tessaryn::terminal_detail {
namespace {

// Whether writing `data` makes the terminal signal its foreground program and flush the
// program's pending output: a signal key of the terminal's current settings while ISIG
// is on and NOFLSH off (a full-screen program in raw mode gets Ctrl+C as a key).
bool interrupts(int master, const std::string& data) {
  struct termios tio;
  if (::tcgetattr(master, &tio) != 0) return false;
  if ((tio.c_lflag & ISIG) == 0 || (tio.c_lflag & NOFLSH) != 0) return false;
  for (int key : {VINTR, VQUIT, VSUSP}) {
    const cc_t c = tio.c_cc[key];
    if (c != _POSIX_VDISABLE && data.find(static_cast<char>(c)) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The master is non-blocking: while the shell does not drain its input this waits in
// poll, and gives up once the session has ended (a write blocked in the kernel would not
// wake when the shell goes).
Result<Json> write_input(Session& session, const std::string& data) {
  // The mark goes before the write: everything the reader gets after it (the echoed "^C",
  // the prompt) was written after the key, and nothing after it is dropped.
  if (session.output && interrupts(session.master.get(), data)) session.output->push_interrupt();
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
