// One row of the command table and the dispatcher that runs it.
//
// A call names a command, carries an arguments object (or raw bytes) and the calling
// window's label. Rows run on the main thread (the three command-bus commands), as a
// task on the worker pool (everything else), or on a blocking-work thread when the body
// blocks for long (shell runs, ripgrep). The reply runs exactly once, on whichever
// thread finished the call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.h"
#include "core/json.h"
#include "core/result.h"

namespace tessaryn {

class TaskRuntime;

struct CallContext {
  std::string window_label;  // the calling window, as the host knows it
};

using CommandHandler = std::function<Result<Json>(const Args&, const CallContext&)>;
// For a row whose result is large: it writes the result's JSON text itself (JsonText).
using TextCommandHandler = std::function<Result<JsonText>(const Args&, const CallContext&)>;

enum class CommandExec { MainThread, Task, Blocking };

struct CommandRow {
  std::string name;
  CommandExec exec;
  CommandHandler handler;
  TextCommandHandler text_handler = {};  // when set, it answers instead of `handler`
};

struct Invocation {
  std::string command;
  std::optional<Json> args;  // none: the call carried a raw bytes payload
  std::string window_label;
};

using CommandReply = std::function<void(Result<Json>)>;
using CommandTextReply = std::function<void(Result<JsonText>)>;

class Dispatcher {
 public:
  explicit Dispatcher(TaskRuntime& runtime) : runtime_(runtime) {}

  // Appends rows; dispatch compares names in the order rows were added.
  void add(CommandRow row);
  void add(std::vector<CommandRow> rows);
  const CommandRow* find(std::string_view name) const;
  // The task runtime the rows run on; the host runs its own background work there too.
  TaskRuntime& runtime() const { return runtime_; }

  // Called on the main thread. Main-thread rows run and reply before this returns; the
  // others are moved into a task and this returns at once. An unknown name is answered
  // with "Command {} not found".
  // A text row's result is parsed into a value here.
  void dispatch(Invocation call, CommandReply reply) const;
  // The same, but the reply gets the result as JSON text: a text row's own text, passed on
  // without parsing, or any other row's value serialised by dump_json on the answering
  // thread.
  void dispatch_text(Invocation call, CommandTextReply reply) const;

  // Test helper: dispatches and waits for the reply (runs main-thread rows inline).
  Result<Json> call(std::string_view command, Json args = Json::object(),
                    std::string window_label = "main") const;

 private:
  template <class Reply, class Run>
  void schedule(Invocation call, Reply reply, Run run) const;

  TaskRuntime& runtime_;
  std::vector<CommandRow> rows_;
};

}  // namespace tessaryn
