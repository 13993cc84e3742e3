// Reading a request and writing the answer on one bus connection.
#include "command_bus_server/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <cerrno>
#include <chrono>

#include "core/io_error.h"

namespace tessaryn::command_bus {
namespace {

using asio::ip::tcp;

// After answering, unread client bytes are drained for at most this long before the
// socket is closed.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerMaxBytes = 1 << 20;

std::error_code last_error() { return {errno, std::system_category()}; }

bool would_block(const std::error_code& ec) {
  return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block;
}

// One non-blocking receive; `ec` is would-block when nothing is there yet, eof when the
// peer has closed its side.
size_t receive_now(int fd, char* data, size_t size, std::error_code& ec) {
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      ec.clear();
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = last_error();
    return 0;
  }
}

size_t send_now(int fd, const char* data, size_t size, std::error_code& ec) {
  for (;;) {
    const ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      ec.clear();
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = last_error();
    return 0;
  }
}

}  // namespace

Connection::Connection(int fd, std::shared_ptr<ServerContext> ctx)
    : fd_(fd), ctx_(std::move(ctx)) {}

Connection::~Connection() {
  if (!socket_ && fd_ >= 0) ::close(fd_);
}

void Connection::start() { read_available(); }

Connection::Strand& Connection::strand() {
  if (!strand_) strand_.emplace(asio::make_strand(ctx_->io));
  return *strand_;
}

tcp::socket& Connection::socket() {
  if (!socket_) socket_.emplace(ctx_->io, tcp::v4(), fd_);
  return *socket_;
}

asio::steady_timer& Connection::timer() {
  if (!timer_) timer_.emplace(strand());
  return *timer_;
}

// ---- reading ----

void Connection::read_available() {
  for (;;) {
    std::error_code ec;
    const size_t n = receive_now(fd_, buf_.data(), reader_.next_read_size(), ec);
    if (would_block(ec)) {
      wait_readable();
      return;
    }
    after_read(ec, n);
    if (reader_.phase() != RequestReader::Phase::Head &&
        reader_.phase() != RequestReader::Phase::Body) {
      return;
    }
  }
}

// Must be the last thing its caller does: from here on the strand's handlers own the
// connection.
void Connection::wait_readable() {
  const uint64_t gen = ++wait_gen_;
  auto& t = timer();
  t.expires_after(ctx_->options.read_timeout);
  t.async_wait(
      asio::bind_executor(strand(), [self = shared_from_this(), gen](const std::error_code& ec) {
        self->on_read_deadline(gen, ec);
      }));
  socket().async_wait(
      tcp::socket::wait_read,
      asio::bind_executor(strand(), [self = shared_from_this(), gen](const std::error_code& ec) {
        self->on_readable(gen, ec);
      }));
}

void Connection::on_readable(uint64_t gen, const std::error_code&) {
  if (gen != wait_gen_) return;  // the deadline came first
  ++wait_gen_;
  timer_->cancel();
  // A failed wait shows up as the receive's own error.
  read_available();
}

void Connection::on_read_deadline(uint64_t gen, const std::error_code& ec) {
  if (ec || gen != wait_gen_) return;  // the read came first
  ++wait_gen_;
  std::error_code ignored;
  socket_->cancel(ignored);
  // Bytes that arrived just as the time ran out still count as a read in time.
  std::error_code read_ec;
  const size_t n = receive_now(fd_, buf_.data(), reader_.next_read_size(), read_ec);
  if (would_block(read_ec)) {
    reader_.timed_out();
    on_phase();
    return;
  }
  after_read(read_ec, n);
  if (reader_.phase() == RequestReader::Phase::Head ||
      reader_.phase() == RequestReader::Phase::Body) {
    read_available();
  }
}

void Connection::after_read(const std::error_code& ec, size_t n) {
  maybe_more_ = !ec && n == reader_.next_read_size();
  if (!ec) {
    reader_.feed(std::string_view(buf_.data(), n));
  } else if (ec == asio::error::eof) {
    reader_.feed({});
  } else {
    reader_.read_failed(os_error_text(ec));
  }
  on_phase();
}

void Connection::on_phase() {
  if (reader_.phase() == RequestReader::Phase::HeadRead) {
    if (!admit_head(reader_.request())) return;  // answered already
    reader_.resume_body();
  }
  switch (reader_.phase()) {
    case RequestReader::Phase::Failed:
      respond(400, Json{{"ok", false}, {"error", reader_.error()}});
      return;
    case RequestReader::Phase::Done:
      request_complete_ = true;
      route(reader_.take_request());
      return;
    default:
      return;  // more to read
  }
}

// ---- answering and closing ----

void Connection::respond(unsigned status, const Json& body) {
  std::string text;
  try {
    text = dump_json(body);
  } catch (...) {
    text = "{}";
  }
  respond_text(status, text);
}

void Connection::respond_text(unsigned status, std::string_view body) {
  out_ = format_response(status, body);
  out_sent_ = 0;
  write_rest();
}

void Connection::write_rest() {
  while (out_sent_ < out_.size()) {
    std::error_code ec;
    const size_t n = send_now(fd_, out_.data() + out_sent_, out_.size() - out_sent_, ec);
    if (would_block(ec)) {
      socket().async_wait(tcp::socket::wait_write,
                          asio::bind_executor(strand(), [self = shared_from_this()](
                                                            const std::error_code& wait_ec) {
                            if (wait_ec) {
                              self->close();
                              return;
                            }
                            self->write_rest();
                          }));
      return;
    }
    if (ec) {  // write failures end the connection
      close();
      return;
    }
    out_sent_ += n;
  }
  after_write();
}

void Connection::after_write() {
  if (!request_complete_) {
    // The client may still be sending what we did not read (a refused body).
    linger();
    return;
  }
  // Nothing of the request is left, so unless the client sent more after it, closing
  // at once cannot reset the connection. A last receive that came back short emptied
  // the socket; one that filled its buffer may have left bytes, so look.
  if (!maybe_more_) {
    close();
    return;
  }
  std::error_code ec;
  const size_t n = receive_now(fd_, buf_.data(), buf_.size(), ec);
  if (!ec) {
    drained_ += n;
    linger();
    return;
  }
  close();
}

void Connection::linger() {
  ::shutdown(fd_, SHUT_WR);
  ++wait_gen_;
  auto& t = timer();
  t.expires_after(kLingerTime);
  t.async_wait(
      asio::bind_executor(strand(), [self = shared_from_this()](const std::error_code& ec) {
        if (!ec) self->close();
      }));
  drain();
}

void Connection::drain() {
  socket().async_wait(
      tcp::socket::wait_read,
      asio::bind_executor(strand(), [self = shared_from_this()](const std::error_code& wait_ec) {
        if (wait_ec) return;  // closed by the linger timer
        for (;;) {
          std::error_code ec;
          const size_t n = receive_now(self->fd_, self->buf_.data(), self->buf_.size(), ec);
          if (would_block(ec)) {
            self->drain();
            return;
          }
          self->drained_ += n;
          if (ec || self->drained_ > kLingerMaxBytes) {
            self->timer_->cancel();
            self->close();
            return;
          }
        }
      }));
}

void Connection::close() {
  if (socket_) {
    std::error_code ignored;
    socket_->close(ignored);
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

}  // namespace tessaryn::command_bus
