// The two commands: starting a run (with duplicate suppression and its abort handle)
// and aborting the latest run of a chat.
#include <algorithm>

#include "command_bus_server/state.h"
#include "core/app_handle.h"
#include "core/tasks.h"
#include "tzagent/client.h"
#include "tzagent/tzagent.h"

namespace tessaryn {

AbortSender::AbortSender(std::shared_ptr<AbortChannel> channel) : channel_(std::move(channel)) {}

// Closing this sender first drops the abort handle it held, so the run on that channel can no
// longer be aborted. The self-check keeps a self-move from closing the channel it is about to
// take.
AbortSender& AbortSender::operator=(AbortSender&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

AbortSender::~AbortSender() { close(); }

// Dropping the sender closes the signal; the run keeps reading and can no longer be
// stopped, which needs nothing on the run's side.
void AbortSender::close() { channel_.reset(); }

// Does nothing once closed or when the run has stopped listening. The flag is stored before the
// wake so that the woken transfer loop finds it set.
void AbortSender::send_abort() {
  if (channel_ && channel_->receiver_alive.load()) {
    channel_->aborted.store(true);
    if (channel_->waker) channel_->waker->wake();
  }
}

namespace {

// Also true for an empty view, since all_of holds over no characters, so an empty run id is
// treated like an absent one.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

}  // namespace

TzagentState::TzagentState() = default;
TzagentState::~TzagentState() = default;

std::shared_ptr<TzagentState> make_tzagent_state(std::chrono::milliseconds total_timeout,
                                                 RunLimits limits) {
  auto state = std::make_shared<TzagentState>();
  state->client = std::make_shared<RunClient>(total_timeout, limits);
  return state;
}

// The runtime is not used; runs are handed to the state's client instead.
std::vector<CommandRow> tzagent_commands(std::shared_ptr<TzagentState> state,
                                         std::shared_ptr<CommandBusServerState> bus, AppHandle& app,
                                         TaskRuntime& /*runtime*/) {
  std::vector<CommandRow> rows;
  rows.push_back(
      CommandRow{"tzagent_run_request", CommandExec::Task,
                 [state, bus, app = &app](const Args& args, const CallContext&) -> Result<Json> {
                   auto data = args.required<Json>("data");
                   if (!data) return fail(data.error());
                   auto payload = decode_run_request(*data);
                   if (!payload) {
                     return fail("invalid args `data` for command `" + std::string(args.command()) +
                                 "`: " + payload.error());
                   }

                   // With chat "c1" and run "r7" the key is "c1:r7". A second request for that
                   // pair while it is still in active_run_keys returns null and starts nothing.
                   // Without a usable run id the key stays empty and no suppression applies.
                   std::string key;
                   if (payload->run_id && !is_blank(*payload->run_id)) {
                     key = payload->chat_id + ":" + *payload->run_id;
                     std::lock_guard lock(state->active_run_keys_mutex);
                     // The same run is already in progress.
                     if (!state->active_run_keys.insert(key).second) return Json(nullptr);
                   }
                   auto run = std::make_unique<RunTask>(state.get(), std::move(key));

                   auto channel = std::make_shared<AbortChannel>(state->client->waker());
                   {
                     std::lock_guard lock(state->runs_mutex);
                     // insert_or_assign replaces any sender of an earlier run in the same chat,
                     // which closes that run's signal, so only the latest run of a chat can be
                     // aborted.
                     state->runs.insert_or_assign(payload->chat_id, AbortSender(channel));
                   }

                   run->app = app;
                   run->abort = std::move(channel);
                   run->chat_id = payload->chat_id;
                   run->url = std::move(payload->url);
                   run->headers = std::move(payload->headers);
                   // bus may be null here, which compose_run_body accepts.
                   run->body = dump_json(compose_run_body(*payload, bus.get()));
                   state->client->start(std::move(run));
                   return Json(nullptr);
                 }});
  rows.push_back(CommandRow{"tzagent_abort_run", CommandExec::Task,
                            [state](const Args& args, const CallContext&) -> Result<Json> {
                              auto chat_id = args.required<std::string>("chatId");
                              if (!chat_id) return fail(chat_id.error());
                              // The lock covers both the send and the erase. Erasing drops the
                              // sender, so a second abort for the chat returns false.
                              std::lock_guard lock(state->runs_mutex);
                              auto it = state->runs.find(*chat_id);
                              if (it == state->runs.end()) return Json(false);
                              it->second.send_abort();
                              state->runs.erase(it);
                              return Json(true);
                            }});
  return rows;
}

}  // namespace tessaryn
