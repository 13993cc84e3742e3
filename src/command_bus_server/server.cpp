// The command bus listener: binds the loopback port, publishes it and accepts
// connections on the shared io_context. Each accepted connection is served by a
// Connection (connection.cpp); nothing here waits on a worker thread.
#include <fcntl.h>
#include <sys/socket.h>

#include <asio/post.hpp>
#include <cerrno>
#include <cstdio>

#include "command_bus_server/command_bus_server.h"
#include "command_bus_server/connection.h"
#include "core/env.h"
#include "core/io_error.h"

namespace tessaryn {
namespace {

using asio::ip::tcp;
using command_bus::Connection;
using command_bus::ServerContext;

// Connections taken in one go before other handlers get a turn.
constexpr int kAcceptBatch = 64;

bool is_resource_exhaustion(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void accept_pending(const std::shared_ptr<ServerContext>& ctx);

// Waits until the listener has a connection to take.
void accept_when_ready(const std::shared_ptr<ServerContext>& ctx) {
  ctx->acceptor.async_wait(tcp::acceptor::wait_read, [ctx](const std::error_code& ec) {
    if (ec == asio::error::operation_aborted && !ctx->acceptor.is_open()) return;
    accept_pending(ctx);
  });
}

// Takes the connections that are waiting and serves each; the sockets are made
// non-blocking and close-on-exec by accept itself, so no child of ours inherits one.
void accept_pending(const std::shared_ptr<ServerContext>& ctx) {
  for (int taken = 0; taken < kAcceptBatch;) {
    const int fd =
        ::accept4(ctx->acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      ++taken;
      std::make_shared<Connection>(fd, ctx)->start();
      continue;
    }
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      accept_when_ready(ctx);
      return;
    }
    // Accept errors are not fatal, but running out of descriptors (or any repeated
    // failure) must not turn the loop into a busy spin: pause, then go on.
    ctx->accept_pause.expires_after(is_resource_exhaustion(err) ? std::chrono::milliseconds(100)
                                                                : std::chrono::milliseconds(5));
    ctx->accept_pause.async_wait([ctx](const std::error_code&) { accept_pending(ctx); });
    return;
  }
  asio::post(ctx->io, [ctx] { accept_pending(ctx); });
}

bool try_bind(tcp::acceptor& acceptor, uint16_t port, std::error_code& ec) {
  std::error_code ignored;
  if (acceptor.is_open()) acceptor.close(ignored);
  acceptor.open(tcp::v4(), ec);
  if (ec) return false;
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) acceptor.close(ignored);
  return !ec;
}

void run_server(const std::shared_ptr<ServerContext>& ctx, uint16_t preferred) {
  std::error_code ec;
  if (!try_bind(ctx->acceptor, preferred, ec) && !try_bind(ctx->acceptor, 0, ec)) {
    std::fprintf(stderr, "[CommandBusServer] Failed to bind loopback listener: %s\n",
                 os_error_text(ec).c_str());
    std::fflush(stderr);
    if (ctx->options.on_ready) ctx->options.on_ready(0);
    return;
  }
  std::error_code port_ec;
  const auto endpoint = ctx->acceptor.local_endpoint(port_ec);
  const uint16_t port = port_ec ? 0 : endpoint.port();
  ctx->state->port.store(port);
  write_control_file(*ctx->state);
  std::fprintf(stdout, "[CommandBusServer] Loopback bridge listening on http://127.0.0.1:%u\n",
               static_cast<unsigned>(port));
  std::fflush(stdout);
  if (ctx->options.on_ready) ctx->options.on_ready(port);
  accept_when_ready(ctx);
}

}  // namespace

uint16_t command_bus_port_from_env() {
  auto value = env_text("TESSARYN_COMMAND_BUS_PORT");
  if (!value) return kDefaultCommandBusPort;
  return command_bus::parse_unsigned<uint16_t>(*value).value_or(kDefaultCommandBusPort);
}

void start_command_bus_server(AppHandle& app, std::shared_ptr<CommandBusServerState> state,
                              TaskRuntime& runtime, uint16_t port) {
  start_command_bus_server(app, std::move(state), runtime, port, CommandBusServerOptions{});
}

void start_command_bus_server(AppHandle& app, std::shared_ptr<CommandBusServerState> state,
                              TaskRuntime& runtime, uint16_t port,
                              CommandBusServerOptions options) {
  auto ctx =
      std::make_shared<ServerContext>(app, std::move(state), std::move(options), runtime.io());
  asio::post(runtime.io(), [ctx, port] { run_server(ctx, port); });
}

}  // namespace tessaryn
