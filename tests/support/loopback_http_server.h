// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks of HTTP clients: each
// connection carries one request, is recorded, and is answered by the test's handler on
// a thread of its own (so a handler may hold a stream open). Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessaryn::testing {

struct HttpRequest {
  std::string method;
  std::string target;
  // A repeated header keeps its last value.
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Borrows the accepted socket without owning it; `serve` closes it once the handler returns.
// `stopping_` refers to the server's flag, which stops `wait_peer_closed` and `pause` early.
class HttpConnection {
 public:
  HttpConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  // False once the peer is gone.
  bool send(std::string_view bytes) {
    // `send` may write only part of the data, so the loop continues until all bytes are out.
    // `MSG_NOSIGNAL` turns a closed peer into an error return instead of a SIGPIPE.
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Waits until the peer closes its end; false on time-out or server stop.
  bool wait_peer_closed(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[512];
    while (!stopping_.load() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN | POLLRDHUP, 0};
      // The 10 ms poll lets the loop notice the stop flag and the deadline.
      int r = ::poll(&p, 1, 10);
      if (r < 0) return true;
      if (r == 0) continue;
      // Any data the peer sends is discarded. A return of 0 (orderly close) or an error counts as
      // closed.
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return true;
    }
    return false;
  }

  // Sleeps, returning early when the server stops.
  void pause(std::chrono::milliseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (!stopping_.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  int fd() const { return fd_; }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

inline std::string http_response(int status, std::string_view reason, std::string_view body,
                                 std::string_view content_type = "application/json") {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  r += "Content-Type: " + std::string(content_type) + "\r\n";
  // An exact `Content-Length` and `Connection: close` let the client find where the body ends.
  r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  r += body;
  return r;
}

// Head of an event stream whose body ends when the connection closes.
inline std::string sse_head(int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) +
         " OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
         "Connection: close\r\n\r\n";
}

class LoopbackHttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpConnection&)>;

  // `addr` keeps port 0, so the kernel picks a free port, which `getsockname` reads back. The
  // accept thread starts last, once `port_` is set.
  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("test server: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackHttpServer() { stop(); }

  void stop() {
    // `exchange` makes a second call a no-op, for example the destructor after an explicit
    // `stop()`.
    if (stopping_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // Shutting down the open connections makes blocked `recv` calls in `read_request` or a
      // handler return.
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    // The joins happen without the lock, because each `serve` takes `mutex_` to finish.
    for (auto& t : threads) t.join();
  }

  uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<HttpRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  bool wait_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

  // Connections whose handler has returned and whose socket is closed.
  size_t finished_connections() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  void accept_loop() {
    while (!stopping_.load()) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Accept errors outside a stop are retried.
      if (fd < 0) {
        if (stopping_.load()) return;
        continue;
      }
      // The descriptor and its thread are recorded under one lock, so `stop` sees both.
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool read_request(int fd, HttpRequest& req) {
    std::string buf;
    size_t head_end;
    char chunk[4096];
    // The head may arrive with part of the body; those bytes stay in `buf`.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string_view head(buf.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    // The request line is split at its first two spaces: "POST /x HTTP/1.1" gives method "POST"
    // and target "/x".
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string_view::npos) e = head.size();
      std::string_view line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      // Lines without a colon are skipped. Leading spaces of a value are dropped; trailing ones
      // are kept.
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers[name] = std::string(value);
      }
      pos = e + 2;
    }
    size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      // A non-numeric `Content-Length` makes `std::stoul` throw; without the header the body is
      // whatever arrived with the head.
      length = std::stoul(it->second);
    }
    // The body starts 4 bytes past `head_end`, after the blank line. Bytes beyond `length` are
    // kept, not trimmed.
    req.body = buf.substr(head_end + 4);
    while (req.body.size() < length) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      req.body.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    HttpRequest req;
    // The request is recorded before the handler runs, so `wait_requests` can return while a
    // handler still holds the stream open. A failed read is neither recorded nor handled, but it
    // is still counted in `finished_`.
    if (read_request(fd, req)) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      HttpConnection conn(fd, stopping_);
      handler_(req, conn);
    }
    std::lock_guard lock(mutex_);
    // The descriptor leaves `open_fds_` under the lock before it is closed. This keeps `stop` from
    // shutting down a descriptor number the kernel has already reused.
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    ::close(fd);
    ++finished_;
  }

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::vector<HttpRequest> requests_;
  size_t finished_ = 0;
};

}  // namespace tessaryn::testing
