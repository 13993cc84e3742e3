// Runs only the command bus server (with a stand-in for the windows), for load tools:
//   command_bus_server_bench [port] [workers]
// Prints the server's "listening" line, then serves until stdin is closed or the
// process is signalled. Used by bench/command_bus_wrk.sh.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "command_bus_server/command_bus_server.h"
#include "fake_app_handle.h"

int main(int argc, char** argv) {
  const auto port = static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  const auto workers = static_cast<size_t>(argc > 2 ? std::atoi(argv[2]) : 0);
  ::signal(SIGPIPE, SIG_IGN);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // workers inherit the mask

  tessaryn::testing::FakeAppHandle app;
  auto state = tessaryn::make_command_bus_state();
  tessaryn::TaskRuntime runtime(workers);
  std::promise<uint16_t> ready;
  tessaryn::CommandBusServerOptions options;
  options.on_ready = [&ready](uint16_t p) { ready.set_value(p); };
  tessaryn::start_command_bus_server(app, state, runtime, port, options);
  if (ready.get_future().get() == 0) return 1;

  // Ends on SIGINT/SIGTERM, or when stdin reaches its end (the driving script exits).
  std::thread stdin_watch([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  });
  stdin_watch.detach();
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
