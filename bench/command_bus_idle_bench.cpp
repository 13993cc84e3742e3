// The command bus with 1000 idle connections held open: health must still answer within
// 100 ms and memory must stay flat while they are held.
//   command_bus_idle_bench [connections] [hold_seconds]
// The idle clients send a partial request and then one more header byte every 2 s, so
// the 5 s per-read limit never closes them. Reports health latency before and during the
// hold, and the resident memory of this process (server and clients; the client side is
// only descriptors, which live in the kernel).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "command_bus_server/command_bus_server.h"
#include "fake_app_handle.h"

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// One health request; its round trip in microseconds, or -1 on failure.
double health_us(uint16_t port) {
  const auto start = Clock::now();
  int s = connect_to(port);
  if (s < 0) return -1;
  const char req[] = "GET /v1/health HTTP/1.1\r\nConnection: close\r\n\r\n";
  if (::send(s, req, sizeof req - 1, MSG_NOSIGNAL) < 0) {
    ::close(s);
    return -1;
  }
  std::string got;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(s);
  if (got.rfind("HTTP/1.1 200 OK", 0) != 0) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Latency {
  double p50 = 0, p99 = 0, max = 0;
  int failures = 0;
};

Latency measure(uint16_t port, int count) {
  std::vector<double> v;
  Latency l;
  for (int i = 0; i < count; ++i) {
    double us = health_us(port);
    if (us < 0) {
      ++l.failures;
    } else {
      v.push_back(us);
    }
  }
  if (v.empty()) return l;
  std::sort(v.begin(), v.end());
  l.p50 = v[v.size() / 2];
  l.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  l.max = v.back();
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int hold_seconds = argc > 2 ? std::atoi(argv[2]) : 20;

  // Client and server ends of every connection live in this process.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(2 * connections + 64)) {
    std::fprintf(stderr, "descriptor limit %lu too low for %d connections\n",
                 static_cast<unsigned long>(lim.rlim_cur), connections);
    return 2;
  }

  tessaryn::testing::FakeAppHandle app;
  auto state = tessaryn::make_command_bus_state();
  tessaryn::TaskRuntime runtime(2);
  std::promise<uint16_t> ready;
  tessaryn::CommandBusServerOptions options;
  options.on_ready = [&ready](uint16_t p) { ready.set_value(p); };
  tessaryn::start_command_bus_server(app, state, runtime, 0, options);
  const uint16_t port = ready.get_future().get();
  if (port == 0) return 1;

  measure(port, 50);  // warm-up
  const Latency before = measure(port, 300);
  const long rss_before = rss_kib();

  std::vector<int> idle;
  for (int i = 0; i < connections; ++i) {
    int s = connect_to(port);
    if (s < 0) {
      std::fprintf(stderr, "connect %d failed\n", i);
      return 1;
    }
    ::send(s, "GET /v1/state HTTP/1.1\r\nX-Idle: ", 32, MSG_NOSIGNAL);
    idle.push_back(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss_open = rss_kib();

  Latency during;
  during.max = 0;
  std::vector<double> all;
  int failures = 0;
  long rss_peak = rss_open;
  const auto end = Clock::now() + std::chrono::seconds(hold_seconds);
  auto next_trickle = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < end) {
    if (Clock::now() >= next_trickle) {
      for (int s : idle) ::send(s, "a", 1, MSG_NOSIGNAL);
      next_trickle += std::chrono::seconds(2);
    }
    for (int i = 0; i < 20; ++i) {
      double us = health_us(port);
      if (us < 0) {
        ++failures;
      } else {
        all.push_back(us);
      }
    }
    rss_peak = std::max(rss_peak, rss_kib());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const long rss_end = rss_kib();
  std::sort(all.begin(), all.end());
  during.p50 = all.empty() ? 0 : all[all.size() / 2];
  during.p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  during.max = all.empty() ? 0 : all.back();

  // The idle connections are still open (the server has not timed them out).
  int still_open = 0;
  for (int s : idle) {
    char c;
    if (::recv(s, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) ++still_open;
    ::close(s);
  }

  std::printf("idle connections: %d held for %d s, %d still open at the end\n", connections,
              hold_seconds, still_open);
  std::printf("health before: p50 %.0f us, p99 %.0f us, max %.0f us (%d failures)\n", before.p50,
              before.p99, before.max, before.failures);
  std::printf(
      "health during: p50 %.0f us, p99 %.0f us, max %.0f us over %zu requests (%d failures)\n",
      during.p50, during.p99, during.max, all.size(), failures);
  std::printf(
      "rss: %ld KiB before, %ld KiB with connections open, %ld KiB peak, %ld KiB at the end "
      "(%.1f KiB per connection; drift during hold %+ld KiB)\n",
      rss_before, rss_open, rss_peak, rss_end,
      static_cast<double>(rss_open - rss_before) / connections, rss_end - rss_open);
  const bool ok = failures == 0 && during.max < 100000 && still_open == connections;
  std::printf("%s\n", ok ? "PASS: health under 100 ms with the idle connections held" : "FAIL");
  return ok ? 0 : 1;
}
