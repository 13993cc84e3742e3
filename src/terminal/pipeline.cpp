// A session's output pipeline: a reader thread on the PTY master and an emitter thread
// that coalesces the output into "terminal:data" events, ends the session when the
// terminal side closes and emits its one "terminal:exit". Where the user interrupted
// the program, the output read before the key and not yet handed to a page is dropped,
// as the kernel drops the terminal's pending output, and "terminal:interrupt" follows in
// order: the page then drops what it got before it and has not shown yet.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "terminal/output.h"
#include "terminal/session.h"

namespace tessaryn::terminal_detail {
namespace {

// Bytes of one session read from the PTY but not yet handed to every window.
struct Flow {
  std::mutex mutex;
  std::condition_variable cv;
  size_t undelivered = 0;

  void add(size_t n) {
    std::lock_guard lock(mutex);
    undelivered += n;
  }
  void sub(size_t n) {
    {
      std::lock_guard lock(mutex);
      undelivered -= std::min(n, undelivered);
    }
    cv.notify_all();
  }
  // Blocks while the interface is too far behind (or until the state goes away).
  void wait_for_room(size_t limit, const std::atomic<bool>& closing) {
    std::unique_lock lock(mutex);
    while (undelivered >= limit && !closing.load()) {
      cv.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
};

// `owner`: the window the session belongs to, which paces its output.
// `stream`: the session the output belongs to.
void emit(Registry& registry, const std::string& event, Json payload,
          std::function<void()> delivered, const std::string* owner = nullptr,
          const std::string& stream = {}) {
  {
    std::shared_lock lock(registry.sink_mutex);
    if (registry.app != nullptr) {
      try {
        if (owner) {
          registry.app->emit_all_paced(*owner, event, std::move(payload), std::move(delivered),
                                       stream);
        } else {
          registry.app->emit_all(event, std::move(payload), std::move(delivered));
        }
        return;
      } catch (...) {
        // An event that cannot be sent never ends the pipeline.
      }
    }
  }
  if (delivered) delivered();
}

void reader_loop(UniqueFd fd, std::shared_ptr<ChunkQueue> queue, std::shared_ptr<Flow> flow,
                 std::shared_ptr<Registry> registry) {
  name_thread("pty-reader");
  char buffer[kReadSize];
  for (;;) {
    flow->wait_for_room(registry->max_undelivered, registry->closing);
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      // The master is non-blocking (for the writer's sake); wait for output here.
      if (errno == EAGAIN) {
        pollfd p{fd.get(), POLLIN, 0};
        ::poll(&p, 1, -1);
      }
      continue;
    }
    if (n <= 0) break;  // end of file, or EIO once the terminal side has closed
    flow->add(static_cast<size_t>(n));
    queue->push(std::string(buffer, static_cast<size_t>(n)));
  }
  fd.reset();
  queue->close();
}

void emitter_loop(std::string id, std::string window_label, std::shared_ptr<ChunkQueue> queue,
                  std::shared_ptr<Flow> flow, std::shared_ptr<Registry> registry,
                  std::thread reader) {
  name_thread("pty-emitter");
  const size_t left_over = coalesce_output(
      *queue,
      [&](std::string text, size_t bytes) {
        Json payload = Json::object();
        payload["data"] = std::move(text);
        payload["sessionId"] = id;
        emit(
            *registry, "terminal:data", std::move(payload), [flow, bytes] { flow->sub(bytes); },
            &window_label, id);
      },
      [&](size_t dropped) {
        flow->sub(dropped);
        {
          // Its data events still queued go too; their `delivered` frees the flow.
          std::shared_lock lock(registry->sink_mutex);
          if (registry->app != nullptr) registry->app->drop_stream(id);
        }
        Json payload = Json::object();
        payload["sessionId"] = id;
        emit(*registry, "terminal:interrupt", std::move(payload), {}, &window_label);
      });
  reader.join();

  // The terminal side has closed: the session ends here unless a command ended it.
  if (auto removed = take_session(*registry, id)) discard(*removed);
  flow->sub(left_over);  // an incomplete character at the very end is dropped

  Json payload = Json::object();
  payload["sessionId"] = id;
  emit(*registry, "terminal:exit", std::move(payload), {});

  {
    std::lock_guard lock(registry->pipelines_mutex);
    --registry->live_pipelines;
  }
  registry->pipelines_cv.notify_all();
}

}  // namespace

void start_pipeline(const std::shared_ptr<Registry>& registry, const std::string& id,
                    const std::string& window_label, UniqueFd reader_fd,
                    std::shared_ptr<ChunkQueue> queue) {
  auto flow = std::make_shared<Flow>();
  {
    std::lock_guard lock(registry->pipelines_mutex);
    ++registry->live_pipelines;
  }
  try {
    std::thread reader(reader_loop, std::move(reader_fd), queue, flow, registry);
    std::thread(emitter_loop, id, window_label, queue, flow, registry, std::move(reader)).detach();
  } catch (...) {
    {
      std::lock_guard lock(registry->pipelines_mutex);
      --registry->live_pipelines;
    }
    throw;
  }
}

}  // namespace tessaryn::terminal_detail
