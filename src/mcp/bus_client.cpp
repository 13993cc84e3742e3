// Finding the running instance (its control file) and one HTTP/1.1 exchange with its
// command bus over a loopback socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/env.h"
#include "core/fs_util.h"
#include "core/io_error.h"
#include "mcp/mcp.h"

namespace tessaryn::mcp {

namespace fs = std::filesystem;

namespace {

// The bus answers one request per connection with a JSON body; a state snapshot is the
// largest of them and stays far below this.
constexpr size_t kMaxReply = 64u << 20;

// Owns one descriptor and closes it when destroyed, so each early return in bus_request closes the
// socket. Copying is deleted so only one owner ever closes it; a negative descriptor from a failed
// socket() is held but never closed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` on fd; false when the wait ran out.
bool wait_for(int fd, short events, std::chrono::milliseconds limit) {
  // revents starts at zero; only the return count of poll is read, not which events fired.
  pollfd p{fd, events, 0};
  for (;;) {
    // After an EINTR the full limit starts again, so an interrupted wait can last longer than
    // `limit` in total.
    const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the read or write that follows reports the error
  }
}

// Scans the header block line by line at CRLF and matches the header name case-insensitively; the
// status line has no colon and is skipped. The first Content-Length wins: spaces after the colon
// are skipped and digits are read up to the first non-digit, so "Content-Length: 42" gives 42 and
// an empty value gives 0. Without the header the result is none.
std::optional<size_t> content_length(std::string_view head) {
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    // Steps past the CRLF; on the last line `end` is the head's size, so `at` passes it and the
    // loop ends.
    at = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "content-length") continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    size_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') break;
      n = n * 10 + static_cast<size_t>(c - '0');
      // Stops before n * 10 can overflow; the oversized value is returned, and bus_request's 64
      // MiB check then ends the read.
      if (n > kMaxReply) return n;
    }
    return n;
  }
  return std::nullopt;
}

}  // namespace

std::string no_instance_text(std::string_view reason) {
  return "No Tessaryn Desktop instance is running (" + std::string(reason) +
         "). Start Tessaryn Desktop (run tessaryn-desktop) as the same user, switch on "
         "'Allow UI Control' in its Settings to let tools act, and try again.";
}

std::optional<fs::path> default_control_file() {
  auto home = home_or_userprofile();
  if (!home) return std::nullopt;
  return *home / ".tessaryn" / "desktop-control.json";
}

// Each failure is phrased as "no instance" text. The port must be an unsigned JSON number from 1
// to 65535, so the cast to uint16_t below loses nothing; the token must be a non-empty string.
Result<BusAddress> read_control_file(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return fail(no_instance_text("no command bus control file at " + file.string()));
  auto info = parse_json(*text);
  const Json* port = info ? member(*info, "port") : nullptr;
  auto token = info ? string_member(*info, "token") : std::nullopt;
  if (!port || !port->is_number_unsigned() || !token || token->empty()) {
    return fail(
        no_instance_text("the control file " + file.string() + " does not name a command bus"));
  }
  const auto number = port->get<uint64_t>();
  if (number == 0 || number > 65535) {
    return fail(
        no_instance_text("the command bus named in " + file.string() + " is not listening"));
  }
  return BusAddress{static_cast<uint16_t>(number), std::move(*token)};
}

// Each call reads the file again, so a bus that started later, or restarted with a new port or
// token, is found on the next request.
BusLocator control_file_locator() {
  return []() -> Result<BusAddress> {
    auto file = default_control_file();
    if (!file) return fail(no_instance_text("neither HOME nor USERPROFILE is set"));
    return read_control_file(*file);
  };
}

Result<HttpReply> bus_request(const BusAddress& bus, std::string_view method,
                              std::string_view target, std::string_view body,
                              std::chrono::milliseconds limit) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return fail("socket: " + os_error_text(errno));
  // A failure here is ignored; it only delays small writes.
  const int one = 1;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(bus.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is blocking and connect has no poll around it, so `limit` does not bound this step.
  // A refused connection is taken to mean the control file outlived its instance.
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    const std::string where = "127.0.0.1:" + std::to_string(bus.port);
    if (err == ECONNREFUSED) return fail(no_instance_text("nothing answers on " + where));
    return fail("Cannot reach the command bus at " + where + ": " + os_error_text(err));
  }

  // The request announces the exact body size and Connection: close, matching the bus's
  // one-answer-per-connection behaviour.
  std::string out;
  out.reserve(256 + body.size());
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:");
  out.append(std::to_string(bus.port)).append("\r\nAuthorization: Bearer ").append(bus.token);
  out.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  out.append(std::to_string(body.size())).append("\r\nConnection: close\r\n\r\n").append(body);
  std::string_view left = out;
  while (!left.empty()) {
    if (!wait_for(s.get(), POLLOUT, limit)) return fail("Timed out sending to the command bus");
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a partial send just advances `left`.
    const ssize_t n = ::send(s.get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("Sending to the command bus failed: " + os_error_text(errno));
    left.remove_prefix(static_cast<size_t>(n));
  }

  // Read until the announced body is complete (the bus closes after it anyway).
  std::string in;
  size_t head_end = std::string::npos;
  std::optional<size_t> length;
  char buf[16384];
  for (;;) {
    // Done once the head, its blank line and the announced body are in: with head_end 100 and
    // length 20 that is 124 bytes. Without Content-Length, reading goes on until the bus closes.
    if (head_end != std::string::npos && length && in.size() >= head_end + 4 + *length) break;
    if (!wait_for(s.get(), POLLIN, limit)) return fail("Timed out waiting for the command bus");
    const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Reading from the command bus failed: " + os_error_text(errno));
    // The peer closed; whether the answer is complete is checked after the loop.
    if (n == 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (in.size() > kMaxReply) return fail("The command bus's answer is larger than 64 MiB");
    if (head_end == std::string::npos) {
      // Until the blank line is seen, the whole buffer is searched again after each recv.
      head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos)
        length = content_length(std::string_view(in).substr(0, head_end));
    }
  }
  // Needs a finished header block, an "HTTP/1.1 " prefix and room for three status digits at
  // positions 9 to 11.
  if (head_end == std::string::npos || in.compare(0, 9, "HTTP/1.1 ") != 0 || in.size() < 12) {
    return fail("The command bus closed the connection without a complete answer");
  }
  HttpReply reply;
  // "HTTP/1.1 403 Forbidden" gives 4, 40, then 403.
  for (size_t i = 9; i < 12; ++i) {
    if (in[i] < '0' || in[i] > '9') return fail("The command bus answered a malformed status line");
    reply.status = reply.status * 10 + (in[i] - '0');
  }
  reply.body = in.substr(head_end + 4);
  // Bytes past the announced length are cut off; a body shorter than announced (closed early) is
  // returned as it is.
  if (length && reply.body.size() > *length) reply.body.resize(*length);
  return reply;
}

}  // namespace tessaryn::mcp
