#include "core/command.h"

#include <future>
#include <memory>

#include "core/tasks.h"

namespace tessaryn {

void Dispatcher::add(CommandRow row) { rows_.push_back(std::move(row)); }

void Dispatcher::add(std::vector<CommandRow> rows) {
  for (auto& r : rows) rows_.push_back(std::move(r));
}

const CommandRow* Dispatcher::find(std::string_view name) const {
  for (const auto& row : rows_) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

namespace {

Result<Json> run_row(const CommandRow& row, const Invocation& call) {
  Args args(row.name, call.args ? &*call.args : nullptr);
  CallContext ctx{call.window_label};
  try {
    return row.handler(args, ctx);
  } catch (const std::exception& e) {
    // A library exception escaping a handler is answered, never allowed to kill a worker.
    return fail(e.what());
  }
}

}  // namespace

void Dispatcher::dispatch(Invocation call, CommandReply reply) const {
  const CommandRow* row = find(call.command);
  if (row == nullptr) {
    reply(fail("Command " + call.command + " not found"));
    return;
  }
  switch (row->exec) {
    case CommandExec::MainThread:
      reply(run_row(*row, call));
      return;
    case CommandExec::Task:
      runtime_.spawn(
          [row, call = std::move(call), reply = std::move(reply)] { reply(run_row(*row, call)); });
      return;
    case CommandExec::Blocking:
      runtime_.spawn_blocking(
          [row, call = std::move(call), reply = std::move(reply)] { reply(run_row(*row, call)); });
      return;
  }
}

Result<Json> Dispatcher::call(std::string_view command, Json args, std::string window_label) const {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  dispatch(Invocation{std::string(command), std::move(args), std::move(window_label)},
           [promise](Result<Json> r) { promise->set_value(std::move(r)); });
  return future.get();
}

}  // namespace tessaryn
