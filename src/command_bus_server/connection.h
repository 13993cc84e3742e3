// One connection of the command bus (internal to the module): reads one request, answers
// it and closes.
//
// The common case costs no waiting at all: a client's request is usually in the socket
// by the time it is accepted, so it is read, answered and closed straight from the
// accept loop with plain non-blocking calls. Only when the connection has to wait (for
// more bytes, for a window's reply, for the client to take the answer) is the socket
// registered with the io_context and given a strand and a timer; each single read is
// then limited by the timer, never the request as a whole.
#pragma once

#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "command_bus_server/command_bus_server.h"
#include "command_bus_server/http_request.h"
#include "command_bus_server/pending_reply.h"
#include "core/json.h"

namespace tessaryn::command_bus {

struct ServerContext {
  AppHandle& app;
  std::shared_ptr<CommandBusServerState> state;
  CommandBusServerOptions options;
  asio::io_context& io;
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer accept_pause;
  const pid_t pid = ::getpid();  // for the health answer, without a system call each time

  ServerContext(AppHandle& a, std::shared_ptr<CommandBusServerState> s, CommandBusServerOptions o,
                asio::io_context& i)
      : app(a), state(std::move(s)), options(std::move(o)), io(i), acceptor(i), accept_pause(i) {}
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes ownership of `fd`, a connected socket opened non-blocking and close-on-exec.
  Connection(int fd, std::shared_ptr<ServerContext> ctx);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the connection. Called once, on the accepting thread, before any other
  // handler of this connection exists.
  void start();

 private:
  using Strand = asio::strand<asio::io_context::executor_type>;

  // --- reading (connection.cpp) ---
  // Reads what the socket holds now; waits (on the strand, under the timer) when it
  // holds nothing yet.
  void read_available();
  void wait_readable();
  void on_readable(uint64_t gen, const std::error_code& ec);
  void on_read_deadline(uint64_t gen, const std::error_code& ec);
  // Hands one read's outcome to the reader and acts on its new phase.
  void after_read(const std::error_code& ec, size_t n);
  void on_phase();

  // --- answering and closing (connection.cpp) ---
  void respond(unsigned status, const Json& body);
  void respond_text(unsigned status, std::string_view body);
  void write_rest();
  void after_write();
  // Half-closes and reads what the client still sends until it closes too (or briefly),
  // then closes, so unread bytes do not make the kernel reset the connection and discard
  // the answer at the client.
  void linger();
  void drain();
  void close();

  // The strand, the socket's registration and the timer, made on first need (a
  // connection answered without waiting never needs them).
  Strand& strand();
  asio::ip::tcp::socket& socket();
  asio::steady_timer& timer();

  // --- routing (routes.cpp) ---
  // Whether the request, as far as its head tells, may go on to its body.
  bool admit_head(const HttpRequest& req);
  void route(HttpRequest req);
  void respond_health();

  // --- the bridge to the interface (bridge.cpp) ---
  // Sends the request to one window and waits for its reply on the timer.
  void bridge(Json event, uint64_t wait_ms);
  void bridge_on_strand(Json event, uint64_t wait_ms);
  std::optional<std::string> choose_window();
  void remove_pending();
  void finish_bridge(BridgeOutcome outcome);

  int fd_;  // owned here until socket_ exists, then by socket_
  std::shared_ptr<ServerContext> ctx_;
  std::optional<Strand> strand_;
  std::optional<asio::ip::tcp::socket> socket_;
  std::optional<asio::steady_timer> timer_;
  std::array<char, kReadChunk> buf_{};
  RequestReader reader_{true};

  uint64_t wait_gen_ = 0;  // tells a stale readiness or deadline handler from the live one
  std::string out_;        // the answer being written
  size_t out_sent_ = 0;
  bool request_complete_ = false;  // the whole request was read (nothing of it left unread)
  bool maybe_more_ = false;        // the last receive filled what it asked for
  size_t drained_ = 0;

  // The bridge request in flight.
  std::string request_id_;
  std::string window_label_;
  uint64_t wait_ms_ = 0;
  std::shared_ptr<PendingReply> pending_;
  std::shared_ptr<ReplySlot> slot_;
};

}  // namespace tessaryn::command_bus
