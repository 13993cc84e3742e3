// The control file and the three bus commands the interface calls on the main thread.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "command_bus_server/command_bus_server.h"
#include "command_bus_server/pending_reply.h"
#include "core/env.h"
#include "core/fs_util.h"

namespace tessaryn {
namespace fs = std::filesystem;

namespace {

// Copies the path out under control_path_mutex, so the file work that follows never holds that
// lock; it returns an empty optional while no path has been stored.
std::optional<fs::path> control_path_copy(CommandBusServerState& state) {
  std::lock_guard lock(state.control_path_mutex);
  return state.control_path;
}

// Orders control-file writes (server start-up on a worker, set_enabled on the main
// thread), so the last write reflects the latest port and flag.
std::mutex& control_file_write_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void set_control_path_from_env(CommandBusServerState& state) {
  auto home = home_or_userprofile();
  // Without a home directory the path stays unset, and every later write or removal of the control
  // file then returns at once.
  if (!home) return;
  std::lock_guard lock(state.control_path_mutex);
  state.control_path = *home / ".tessaryn" / "desktop-control.json";
}

void write_control_file(CommandBusServerState& state) {
  const auto path = control_path_copy(state);
  // An unset or empty path skips the write entirely.
  if (!path || path->empty()) return;
  std::error_code ec;
  // A failure to create the directory stays in `ec` and is ignored; the write below then fails by
  // itself, and the function stays silent.
  if (path->has_parent_path()) fs::create_directories(path->parent_path(), ec);
  // The text is built inside this lock, so a writer that gets the lock later also serializes the
  // later port and flag.
  std::lock_guard lock(control_file_write_mutex());
  // With error_handler_t::replace, invalid UTF-8 in any string is replaced instead of making dump
  // throw.
  const std::string text =
      command_bus_info(state).dump(2, ' ', false, Json::error_handler_t::replace);
  // The file holds the bus token: it is created owner-only from its first byte (a
  // 0600 temporary file renamed into place), never readable by others in between.
  if (write_file_atomic(*path, text, 0600, false)) ::chmod(path->c_str(), 0600);
}

void remove_control_file_if_ours(CommandBusServerState& state) {
  const auto path = control_path_copy(state);
  if (!path) return;
  // An unreadable or unparsable file, a non-object, or a "pid" that is missing or not an unsigned
  // number leaves the file where it is.
  auto text = read_file(*path);
  if (!text) return;
  auto json = parse_json(*text);
  if (!json || !json->is_object()) return;
  auto it = json->find("pid");
  if (it == json->end() || !it->is_number_unsigned()) return;
  if (it->get<uint64_t>() != static_cast<uint64_t>(::getpid())) return;
  std::error_code ec;
  // A failed removal is ignored, like every other failure here.
  fs::remove(*path, ec);
}

std::vector<CommandRow> command_bus_commands(std::shared_ptr<CommandBusServerState> state,
                                             AppHandle& /*app*/) {
  std::vector<CommandRow> rows;
  rows.push_back(CommandRow{"command_bus_reply", CommandExec::MainThread,
                            [state](const Args& args, const CallContext&) -> Result<Json> {
                              // Any argument that fails validation returns its error before the
                              // registry is touched, so a malformed reply leaves the request
                              // waiting until its timer expires.
                              auto request_id = args.required<std::string>("requestId");
                              if (!request_id) return fail(request_id.error());
                              auto ok = args.required<bool>("ok");
                              if (!ok) return fail(ok.error());
                              auto status = args.optional<uint16_t>("statusCode");
                              if (!status) return fail(status.error());
                              auto data = args.optional<Json>("data");
                              if (!data) return fail(data.error());
                              auto error = args.optional<std::string>("error");
                              if (!error) return fail(error.error());

                              CommandBusReply reply;
                              reply.ok = *ok;
                              // Without statusCode the status follows `ok`: true gives 200, false
                              // gives 400.
                              reply.status = status->value_or(*ok ? 200 : 400);
                              reply.data = std::move(*data);
                              reply.error = std::move(*error);

                              std::shared_ptr<PendingReply> pending;
                              {
                                std::lock_guard lock(state->pending_mutex);
                                // The entry is taken out and erased under the lock, so a second
                                // reply with the same id finds nothing; the PendingReply is used
                                // and released after the lock is dropped.
                                auto it = state->pending_replies.find(*request_id);
                                if (it != state->pending_replies.end()) {
                                  pending = std::move(it->second);
                                  state->pending_replies.erase(it);
                                }
                              }
                              // False tells the caller that no request waits on this id: it is
                              // unknown, was already answered, or was removed after a failure or
                              // time-out.
                              if (!pending) return Json(false);
                              pending->send(
                                  std::move(reply));  // dropped silently if the request gave up
                              return Json(true);
                            }});
  rows.push_back(CommandRow{"command_bus_set_enabled", CommandExec::MainThread,
                            [state](const Args& args, const CallContext&) -> Result<Json> {
                              auto enabled = args.required<bool>("enabled");
                              if (!enabled) return fail(enabled.error());
                              // The flag is stored before the file is written, so both the file
                              // and the returned info show the new value.
                              state->ui_control_enabled.store(*enabled);
                              write_control_file(*state);
                              return command_bus_info(*state);
                            }});
  rows.push_back(CommandRow{"command_bus_get_info", CommandExec::MainThread,
                            [state](const Args&, const CallContext&) -> Result<Json> {
                              // Only reads the state; unlike set_enabled, it writes no file.
                              return command_bus_info(*state);
                            }});
  return rows;
}

}  // namespace tessaryn
