#include "terminal/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "core/io_error.h"
#include "core/process.h"
#include "terminal/output.h"
#include "terminal/pty.h"
#include "terminal/shell_setup.h"

namespace tessaryn {
namespace terminal_detail {

constexpr size_t kReadSize = 16384;

// One registry entry; it owns every handle of the session. The descriptors close and
// the shell is reaped when the last reference goes (a command still writing to the
// session keeps it alive until its write returns, so a descriptor is never closed
// under a running call).
struct Session {
  std::string window_label;
  std::optional<uint32_t> pid;
  UniqueFd master;  // resizing and, under writer_mutex, the shell's input
  std::mutex writer_mutex;
  std::unique_ptr<ShellChild> child;
  std::mutex name_mutex;
  std::string name;
  std::once_flag kill_once;
  std::atomic<bool> ended{false};  // left the registry: pending input writes give up

  Session(std::string label, std::unique_ptr<ShellChild> shell, UniqueFd master_fd,
          std::string display_name)
      : window_label(std::move(label)),
        pid(static_cast<uint32_t>(shell->pid())),
        master(std::move(master_fd)),
        child(std::move(shell)),
        name(std::move(display_name)) {}
};

struct Registry {
  std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<Session>> sessions;

  // Where events go; null once the state is gone.
  std::shared_mutex sink_mutex;
  AppHandle* app = nullptr;

  size_t max_undelivered = 0;
  std::atomic<bool> closing{false};

  std::mutex pipelines_mutex;
  std::condition_variable pipelines_cv;
  size_t live_pipelines = 0;

  // Kill sequences running on their own threads (kill_sessions).
  std::mutex reapers_mutex;
  std::condition_variable reapers_cv;
  size_t live_reapers = 0;
};

}  // namespace terminal_detail

namespace {

using namespace terminal_detail;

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

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// The kill sequence, run once per record when it leaves the registry: the shell's
// children, its process group, then the shell itself, which is reaped only at the end,
// so its process id (and group id) cannot have been reused by anyone we signal.
//
// The group is signalled with kill(2) itself: the kill program on Debian 12 (procps-ng
// 4.0.2) reads "kill -9 -4242 4242" as a signal to process group 4, which can end
// unrelated processes (or, for group 1, all of the user's).
void discard(Session& session) {
  session.ended = true;
  std::call_once(session.kill_once, [&] {
    pid_t pid = session.pid ? static_cast<pid_t>(*session.pid) : session.child->pid();
    if (pid > 1) {
      ProcessSpec params;
      params.timeout = std::chrono::seconds(5);
      params.argv = {"pkill", "-KILL", "-P", std::to_string(pid)};
      (void)run_process(params);
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    session.child->kill_and_reap();
  });
}

// `owner`: the window the session belongs to, which paces its output.
void emit(Registry& registry, const std::string& event, Json payload,
          std::function<void()> delivered, const std::string* owner = nullptr) {
  {
    std::shared_lock lock(registry.sink_mutex);
    if (registry.app != nullptr) {
      try {
        if (owner) {
          registry.app->emit_all_paced(*owner, event, std::move(payload), std::move(delivered));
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
  const size_t left_over = coalesce_output(*queue, [&](std::string text, size_t bytes) {
    Json payload = Json::object();
    payload["data"] = std::move(text);
    payload["sessionId"] = id;
    emit(
        *registry, "terminal:data", std::move(payload), [flow, bytes] { flow->sub(bytes); },
        &window_label);
  });
  reader.join();

  // The terminal side has closed: the session ends here unless a command ended it.
  std::shared_ptr<Session> removed;
  {
    std::unique_lock lock(registry->mutex);
    if (auto it = registry->sessions.find(id); it != registry->sessions.end()) {
      removed = std::move(it->second);
      registry->sessions.erase(it);
    }
  }
  if (removed) discard(*removed);
  removed.reset();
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

void start_pipeline(const std::shared_ptr<Registry>& registry, const std::string& id,
                    const std::string& window_label, UniqueFd reader_fd) {
  auto queue = std::make_shared<ChunkQueue>();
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

bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::shared_ptr<Session> find_session(Registry& registry, const std::string& id) {
  std::shared_lock lock(registry.mutex);
  auto it = registry.sessions.find(id);
  return it == registry.sessions.end() ? nullptr : it->second;
}

// Writes all of `data` to the shell. The master is non-blocking: while the shell does
// not drain its input this waits in poll, and gives up once the session has ended (a
// write blocked in the kernel would not wake when the shell goes).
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

std::string not_found(const std::string& id) { return "Session " + id + " not found"; }

Result<Json> create_session(TerminalState& state, const Args& args, const CallContext& ctx) {
  auto cwd = args.optional<std::string>("cwd");
  if (!cwd) return fail(cwd.error());
  // Accepted for the interface's sake; the shell is the user's, whatever it asks for.
  if (auto shell_type = args.optional<std::string>("shellType"); !shell_type) {
    return fail(shell_type.error());
  }

  // Everything the shell needs is worked out before anything is opened or started.
  const EnvList app_env =
      state.options.environment ? *state.options.environment : process_environment();
  const AccountInfo account = current_account();
  const std::string shell = choose_shell(env_lookup(app_env, "SHELL"), path_exists);
  EnvList env = shell_environment(app_env, account.login_shell);
  const std::string requested = requested_directory(*cwd, app_env);

  auto pty = open_pty(24, 80);
  if (!pty) return fail("Failed to open PTY: " + pty.error());

  auto program = resolve_program(shell, env);
  if (!program) return fail("Failed to spawn shell: " + os_error_text(ENOENT));
  auto directory = start_directory(requested, env, account.home);
  if (!directory) return fail("Failed to spawn shell: no home directory to start in");
  LaunchPlan plan{*program, {shell, "-l"}, std::move(env), *directory};
  auto pid = spawn_on_pty(plan, pty->terminal.get());
  if (!pid) return fail("Failed to spawn shell: " + pid.error());
  // From here on a failure still ends (and reaps) the shell: the child handle does it.
  auto child = std::make_unique<ShellChild>(*pid);

  const uint64_t n = state.next_id.fetch_add(1);
  const std::string id = "session-" + std::to_string(n);

  UniqueFd reader(::fcntl(pty->master.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader) return fail("Failed to clone PTY reader: " + last_os_error());

  auto session = std::make_shared<Session>(
      ctx.window_label, std::move(child), std::move(pty->master), "shell-" + std::to_string(n + 1));
  {
    std::unique_lock lock(state.registry->mutex);
    state.registry->sessions.emplace(id, session);
  }
  try {
    start_pipeline(state.registry, id, ctx.window_label, std::move(reader));
  } catch (const std::exception& e) {
    {
      std::unique_lock lock(state.registry->mutex);
      state.registry->sessions.erase(id);
    }
    discard(*session);
    return fail("Failed to start the terminal output: " + std::string(e.what()));
  }
  // Our handle on the terminal side goes, so reading ends once the shell's side closes.
  pty->terminal.reset();
  return Json(id);
}

}  // namespace

TerminalState::TerminalState(AppHandle& app, TerminalOptions opts)
    : registry(std::make_shared<Registry>()), options(std::move(opts)) {
  registry->app = &app;
  registry->max_undelivered = std::max<size_t>(options.max_undelivered_bytes, kReadSize);
}

TerminalState::~TerminalState() {
  kill_sessions(*this, std::nullopt);
  wait_for_kills(*this, std::chrono::seconds(5));
  {
    std::unique_lock lock(registry->pipelines_mutex);
    registry->pipelines_cv.wait_for(lock, std::chrono::seconds(5),
                                    [&] { return registry->live_pipelines == 0; });
  }
  // A pipeline still running (something outside the shell's group keeps the terminal
  // open) stops waiting for the interface and emits nothing more.
  registry->closing = true;
  std::unique_lock lock(registry->sink_mutex);
  registry->app = nullptr;
}

std::shared_ptr<TerminalState> make_terminal_state(AppHandle& app, TerminalOptions options) {
  return std::make_shared<TerminalState>(app, std::move(options));
}

size_t kill_sessions(TerminalState& state, const std::optional<std::string>& window_label) {
  std::vector<std::shared_ptr<Session>> removed;
  {
    std::unique_lock lock(state.registry->mutex);
    auto& sessions = state.registry->sessions;
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (!window_label || it->second->window_label == *window_label) {
        removed.push_back(std::move(it->second));
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The kill sequence ends in waitpid, which a shell stuck in the kernel (a hung network
  // mount) can hold up for good: it runs on a thread of its own, so the caller (the main
  // thread, as a window closes) never waits for it.
  auto registry = state.registry;
  for (auto& session : removed) {
    {
      std::lock_guard lock(registry->reapers_mutex);
      ++registry->live_reapers;
    }
    try {
      std::thread([registry, session] {
        name_thread("pty-reaper");
        discard(*session);
        {
          std::lock_guard lock(registry->reapers_mutex);
          --registry->live_reapers;
        }
        registry->reapers_cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      {
        std::lock_guard lock(registry->reapers_mutex);
        --registry->live_reapers;
      }
      discard(*session);  // no thread to be had: here, as before
    }
  }
  return removed.size();
}

bool wait_for_kills(TerminalState& state, std::chrono::milliseconds limit) {
  std::unique_lock lock(state.registry->reapers_mutex);
  return state.registry->reapers_cv.wait_for(lock, limit,
                                             [&] { return state.registry->live_reapers == 0; });
}

std::optional<std::string> session_name(TerminalState& state, const std::string& session_id) {
  auto session = find_session(*state.registry, session_id);
  if (!session) return std::nullopt;
  std::lock_guard lock(session->name_mutex);
  return session->name;
}

std::vector<CommandRow> terminal_commands(std::shared_ptr<TerminalState> state, AppHandle&) {
  std::vector<CommandRow> rows;
  rows.push_back({"terminal_create_session", CommandExec::Task,
                  [state](const Args& args, const CallContext& ctx) {
                    return create_session(*state, args, ctx);
                  }});
  rows.push_back({"terminal_kill_session", CommandExec::Task,
                  [state](const Args& args, const CallContext&) -> Result<Json> {
                    auto id = args.required<std::string>("sessionId");
                    if (!id) return fail(id.error());
                    std::shared_ptr<Session> removed;
                    {
                      std::unique_lock lock(state->registry->mutex);
                      auto& sessions = state->registry->sessions;
                      if (auto it = sessions.find(*id); it != sessions.end()) {
                        removed = std::move(it->second);
                        sessions.erase(it);
                      }
                    }
                    if (!removed) return Json(false);
                    discard(*removed);
                    return Json(true);
                  }});
  rows.push_back({"terminal_kill_all_sessions", CommandExec::Task,
                  [state](const Args& args, const CallContext& ctx) -> Result<Json> {
                    auto all = args.optional<bool>("allWindows");
                    if (!all) return fail(all.error());
                    std::optional<std::string> label;
                    if (!all->value_or(false)) label = ctx.window_label;
                    return Json(static_cast<uint64_t>(kill_sessions(*state, label)));
                  }});
  rows.push_back({"terminal_rename_session", CommandExec::Task,
                  [state](const Args& args, const CallContext&) -> Result<Json> {
                    auto id = args.required<std::string>("sessionId");
                    if (!id) return fail(id.error());
                    auto name = args.required<std::string>("name");
                    if (!name) return fail(name.error());
                    std::shared_lock lock(state->registry->mutex);
                    auto it = state->registry->sessions.find(*id);
                    if (it == state->registry->sessions.end()) return fail(not_found(*id));
                    std::lock_guard name_lock(it->second->name_mutex);
                    it->second->name = std::move(*name);
                    return Json(true);
                  }});
  rows.push_back({"terminal_send_input", CommandExec::Task,
                  [state](const Args& args, const CallContext&) -> Result<Json> {
                    auto id = args.required<std::string>("sessionId");
                    if (!id) return fail(id.error());
                    auto data = args.required<std::string>("data");
                    if (!data) return fail(data.error());
                    // Only this session's writer is held while writing: a shell that
                    // does not read its input stalls its own input, nothing else.
                    auto session = find_session(*state->registry, *id);
                    if (!session) return fail(not_found(*id));
                    std::lock_guard writer(session->writer_mutex);
                    return write_input(*session, *data);
                  }});
  rows.push_back({"terminal_resize", CommandExec::Task,
                  [state](const Args& args, const CallContext&) -> Result<Json> {
                    auto id = args.required<std::string>("sessionId");
                    if (!id) return fail(id.error());
                    auto cols = args.required<uint16_t>("cols");
                    if (!cols) return fail(cols.error());
                    auto rows = args.required<uint16_t>("rows");
                    if (!rows) return fail(rows.error());
                    auto session = find_session(*state->registry, *id);
                    if (!session) return fail(not_found(*id));
                    (void)resize_pty(session->master.get(), *rows, *cols);  // failure ignored
                    return Json(nullptr);
                  }});
  return rows;
}

}  // namespace tessaryn
