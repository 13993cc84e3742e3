/*
 * Holds the command table and routes each invocation through schedule. schedule looks the name up
 * and runs the row inline, as a runtime task, or as blocking work, then hands the result to the
 * reply. run_row and run_row_text adapt between value handlers and text handlers, so either kind
 * of reply can serve any row. guarded turns escaping std::exception into failures, and call wraps
 * dispatch with a promise to give a synchronous answer.
 */
#include "core/command.h"

#include <future>
#include <memory>

#include "core/tasks.h"

namespace tessaryn {

void Dispatcher::add(CommandRow row) { rows_.push_back(std::move(row)); }

void Dispatcher::add(std::vector<CommandRow> rows) {
  for (auto& r : rows) rows_.push_back(std::move(r));
}

// Linear search in insertion order; with duplicate names the first row added wins.
const CommandRow* Dispatcher::find(std::string_view name) const {
  for (const auto& row : rows_) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

namespace {

template <class Answer, class Body>
Result<Answer> guarded(Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    // A library exception escaping a handler is answered, never allowed to kill a worker.
    return fail(e.what());
  }
}

// A text row's output goes through parse_json, so malformed or overly deep text reaches the reply
// as a failure.
Result<Json> run_row(const CommandRow& row, const Invocation& call) {
  Args args(row.name, call.args ? &*call.args : nullptr);
  CallContext ctx{call.window_label};
  return guarded<Json>([&]() -> Result<Json> {
    if (!row.text_handler) return row.handler(args, ctx);
    auto text = row.text_handler(args, ctx);
    if (!text) return fail(text.error());
    return parse_json(text->text);
  });
}

Result<JsonText> run_row_text(const CommandRow& row, const Invocation& call) {
  Args args(row.name, call.args ? &*call.args : nullptr);
  CallContext ctx{call.window_label};
  return guarded<JsonText>([&]() -> Result<JsonText> {
    if (row.text_handler) return row.text_handler(args, ctx);
    auto value = row.handler(args, ctx);
    if (!value) return fail(value.error());
    return JsonText{dump_json(*value)};
  });
}

}  // namespace

template <class Reply, class Run>
void Dispatcher::schedule(Invocation call, Reply reply, Run run) const {
  // Tasks keep this pointer into rows_. Because add's push_back may reallocate, rows must not be
  // added while tasks are pending.
  const CommandRow* row = find(call.command);
  if (row == nullptr) {
    reply(fail("Command " + call.command + " not found"));
    return;
  }
  switch (row->exec) {
    case CommandExec::MainThread:
      reply(run(*row, call));
      return;
    case CommandExec::Task:
      // The call and the reply move into the task; run is a plain function pointer and is copied.
      runtime_.spawn(
          [row, call = std::move(call), reply = std::move(reply), run] { reply(run(*row, call)); });
      return;
    case CommandExec::Blocking:
      runtime_.spawn_blocking(
          [row, call = std::move(call), reply = std::move(reply), run] { reply(run(*row, call)); });
      return;
  }
}

void Dispatcher::dispatch(Invocation call, CommandReply reply) const {
  schedule(std::move(call), std::move(reply), run_row);
}

void Dispatcher::dispatch_text(Invocation call, CommandTextReply reply) const {
  schedule(std::move(call), std::move(reply), run_row_text);
}

// The promise sits in a shared_ptr because std::function needs a copyable callable. For
// main-thread rows it is set before dispatch returns; otherwise get blocks until a worker answers.
Result<Json> Dispatcher::call(std::string_view command, Json args, std::string window_label) const {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto future = promise->get_future();
  dispatch(Invocation{std::string(command), std::move(args), std::move(window_label)},
           [promise](Result<Json> r) { promise->set_value(std::move(r)); });
  return future.get();
}

}  // namespace tessaryn
