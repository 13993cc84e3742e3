// The terminal state, its session registry and the terminal_* command rows. Creation,
// the output pipeline, the kill sequence and input live in spawn.cpp, pipeline.cpp,
// kill.cpp and input.cpp.
#include "terminal/terminal.h"

#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "terminal/session.h"

namespace tessaryn {
namespace terminal_detail {

// Names the calling thread for debuggers and /proc; Linux accepts names of at most 15 bytes.
void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// Takes the registry's lock in shared mode, so many lookups can run at once. The returned
// shared_ptr keeps the session alive after the lock is released, even if take_session removes it
// meanwhile. An unknown id gives null.
std::shared_ptr<Session> find_session(Registry& registry, const std::string& id) {
  std::shared_lock lock(registry.mutex);
  auto it = registry.sessions.find(id);
  return it == registry.sessions.end() ? nullptr : it->second;
}

// Find and erase happen under one exclusive lock. If two callers take the same id at once, only
// one gets the session and the other gets null.
std::shared_ptr<Session> take_session(Registry& registry, const std::string& id) {
  std::shared_ptr<Session> removed;
  std::unique_lock lock(registry.mutex);
  if (auto it = registry.sessions.find(id); it != registry.sessions.end()) {
    removed = std::move(it->second);
    registry.sessions.erase(it);
  }
  return removed;
}

}  // namespace terminal_detail

namespace {

using namespace terminal_detail;

std::string not_found(const std::string& id) { return "Session " + id + " not found"; }

}  // namespace

TerminalState::TerminalState(AppHandle& app, TerminalOptions opts)
    : registry(std::make_shared<Registry>()), options(std::move(opts)) {
  registry->app = &app;
  // Clamped to at least kReadSize, so a zero or tiny option still leaves room for one full read.
  // For example, max_undelivered_bytes = 0 gives a limit of kReadSize.
  registry->max_undelivered = std::max<size_t>(options.max_undelivered_bytes, kReadSize);
}

// Shutdown runs in order: start every kill, wait up to 5 s for the kills, then wait up to 5 s more
// for live pipelines to reach zero. Only then is the event sink cut off, so the worst case is
// about ten seconds.
TerminalState::~TerminalState() {
  kill_sessions(*this, std::nullopt);
  wait_for_kills(*this, std::chrono::seconds(5));
  {
    std::unique_lock lock(registry->pipelines_mutex);
    // The predicate form guards against spurious wake-ups. A timeout is not an error here;
    // shutdown simply goes on.
    registry->pipelines_cv.wait_for(lock, std::chrono::seconds(5),
                                    [&] { return registry->live_pipelines == 0; });
  }
  // A pipeline still running (something outside the shell's group keeps the terminal
  // open) stops waiting for the interface and emits nothing more.
  registry->closing = true;
  // Taking sink_mutex waits for any emit in progress to finish. Clearing app under it means no
  // emitter can see a half-torn-down handle; the lock is held to the end of the destructor.
  std::unique_lock lock(registry->sink_mutex);
  registry->app = nullptr;
}

std::shared_ptr<TerminalState> make_terminal_state(AppHandle& app, TerminalOptions options) {
  return std::make_shared<TerminalState>(app, std::move(options));
}

// The name is read under name_mutex because terminal_rename_session can write it from another task
// at the same time.
std::optional<std::string> session_name(TerminalState& state, const std::string& session_id) {
  auto session = find_session(*state.registry, session_id);
  if (!session) return std::nullopt;
  std::lock_guard lock(session->name_mutex);
  return session->name;
}

// Every row captures the shared_ptr, so the TerminalState outlives any command row still held by
// the command table.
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
                    // Removal comes first, so later lookups of this id fail at once. An unknown id
                    // answers false rather than an error, so killing twice answers true, then
                    // false.
                    auto removed = take_session(*state->registry, *id);
                    if (!removed) return Json(false);
                    discard(*removed);
                    return Json(true);
                  }});
  rows.push_back({"terminal_kill_all_sessions", CommandExec::Task,
                  [state](const Args& args, const CallContext& ctx) -> Result<Json> {
                    auto all = args.optional<bool>("allWindows");
                    if (!all) return fail(all.error());
                    std::optional<std::string> label;
                    // With allWindows missing or false, only the calling window's sessions end.
                    // With true, the label stays empty and every session ends.
                    if (!all->value_or(false)) label = ctx.window_label;
                    return Json(static_cast<uint64_t>(kill_sessions(*state, label)));
                  }});
  rows.push_back({"terminal_rename_session", CommandExec::Task,
                  [state](const Args& args, const CallContext&) -> Result<Json> {
                    auto id = args.required<std::string>("sessionId");
                    if (!id) return fail(id.error());
                    auto name = args.required<std::string>("name");
                    if (!name) return fail(name.error());
                    // The shared registry lock is held while renaming, so a concurrent
                    // take_session waits until the name is set. Locks are taken in the order
                    // registry mutex, then name_mutex.
                    std::shared_lock lock(state->registry->mutex);
                    auto it = state->registry->sessions.find(*id);
                    // Unlike terminal_kill_session, an unknown id here is an error.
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
  // The shell's working directory (not its children's), which names the session's tab
  // when the shell does not report it itself; null when it cannot be read.
  rows.push_back({"terminal_get_cwd", CommandExec::Task,
                  [state](const Args& args, const CallContext&) -> Result<Json> {
                    auto id = args.required<std::string>("sessionId");
                    if (!id) return fail(id.error());
                    auto session = find_session(*state->registry, *id);
                    if (!session) return fail(not_found(*id));
                    // No pid, or a pid of 0 or 1, never names the shell, so no /proc path is read.
                    if (!session->pid || *session->pid <= 1) return Json(nullptr);
                    std::error_code ec;
                    // For pid 4242 this reads /proc/4242/cwd. The error_code overload turns a
                    // vanished process or denied access into null instead of an exception.
                    auto cwd = std::filesystem::read_symlink(
                        "/proc/" + std::to_string(*session->pid) + "/cwd", ec);
                    if (ec) return Json(nullptr);
                    return Json(cwd.string());
                  }});
  rows.push_back({"terminal_resize", CommandExec::Task,
                  [state](const Args& args, const CallContext&) -> Result<Json> {
                    auto id = args.required<std::string>("sessionId");
                    if (!id) return fail(id.error());
                    auto cols = args.required<uint16_t>("cols");
                    if (!cols) return fail(cols.error());
                    // This local shadows the outer command-row vector, which the lambda does not
                    // capture. It is passed before cols to resize_pty.
                    auto rows = args.required<uint16_t>("rows");
                    if (!rows) return fail(rows.error());
                    auto session = find_session(*state->registry, *id);
                    if (!session) return fail(not_found(*id));
                    (void)resize_pty(session->master.get(), *rows, *cols);  // failure ignored
                    // Null is answered whether or not the resize succeeded.
                    return Json(nullptr);
                  }});
  return rows;
}

}  // namespace tessaryn
