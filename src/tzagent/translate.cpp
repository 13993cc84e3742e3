/*
 * Maps one stream event, chosen by its string member "event", to zero or more named interface
 * events whose payloads all start with chat_id and run_id. RunStreamState carries the assistant
 * text, iteration and narration count from one call to the next, so a run's events must be passed
 * in stream order and to the same state. Both public overloads call the same translate. The rvalue
 * overload lets the single payload that embeds the whole event take it by move instead of by deep
 * copy.
 */
#include <limits>

#include "tzagent/tzagent.h"

namespace tessaryn {
namespace {

// The member unchanged, or null when absent.
Json copy_of(const Json& data, const char* key) {
  auto it = data.find(key);
  return it == data.end() ? Json() : *it;
}

// The member when it is a string, else null.
Json string_of(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? *it : Json();
}

// The member when it is a non-negative integer that fits 64 bits.
std::optional<uint64_t> integer_of(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(it->get<int64_t>());
  }
  return std::nullopt;
}

Json base_payload(const std::string& chat_id, const std::string& run_id) {
  Json p = Json::object();
  p["chat_id"] = chat_id;
  p["run_id"] = run_id;
  return p;
}

}  // namespace

namespace {

// `movable`, when given, is `data` itself and may be moved into the one payload that
// carries the whole event (always the last use of `data`), saving a deep copy.
std::vector<InterfaceEvent> translate(const std::string& chat_id, const std::string& run_id,
                                      const Json& data, RunStreamState& state, Json* movable) {
  // Each branch calls this at most once, and only after its copy_of reads, because with `movable`
  // set it empties `data` itself.
  auto whole_event = [&]() -> Json { return movable != nullptr ? std::move(*movable) : data; };
  std::vector<InterfaceEvent> out;
  if (!data.is_object()) return out;
  auto type_it = data.find("event");
  if (type_it == data.end() || !type_it->is_string()) return out;
  const std::string& type = type_it->get_ref<const std::string&>();
  const std::optional<uint64_t> given_iteration = integer_of(data, "iteration");

  if (type == "message.delta") {
    auto delta = data.find("delta");
    if (delta == data.end() || !delta->is_string()) return out;
    // A delta naming another iteration starts the text anew. With iteration 0 and text "Hi", a
    // delta "Yo" at iteration 1 leaves text "Yo" and iteration 1. A delta without an iteration
    // keeps appending.
    if (given_iteration && *given_iteration != state.iteration) {
      state.text.clear();
      state.iteration = *given_iteration;
    }
    state.text += delta->get_ref<const std::string&>();
    Json p = base_payload(chat_id, run_id);
    p["delta"] = *delta;
    p["fullMessage"] = state.text;
    p["iteration"] = state.iteration;
    out.emplace_back("tzagent-run-message-delta", std::move(p));
  } else if (type == "activity.narration") {
    // A received narration ends the current text, so later deltas build a new message.
    state.text.clear();
    ++state.narration_count;
    if (given_iteration) state.iteration = *given_iteration;
    Json p = base_payload(chat_id, run_id);
    p["step_id"] = copy_of(data, "step_id");
    p["iteration"] = given_iteration.value_or(state.iteration);
    p["text"] = copy_of(data, "text");
    p["timestamp"] = copy_of(data, "timestamp");
    p["event"] = whole_event();
    out.emplace_back("tzagent-run-activity-narration", std::move(p));
  } else if (type == "iteration.boundary") {
    state.text.clear();
    if (given_iteration) {
      // The following deltas belong to the next iteration, so a boundary at 2 sets 3. At the
      // largest value the iteration stays put rather than wrapping to 0. The payload still carries
      // the received value.
      state.iteration = *given_iteration == std::numeric_limits<uint64_t>::max()
                            ? *given_iteration
                            : *given_iteration + 1;
    }
    Json p = base_payload(chat_id, run_id);
    p["iteration"] = copy_of(data, "iteration");
    p["has_tools"] = copy_of(data, "has_tools");
    p["reason"] = copy_of(data, "reason");
    p["timestamp"] = copy_of(data, "timestamp");
    p["event"] = whole_event();
    out.emplace_back("tzagent-run-iteration-boundary", std::move(p));
  } else if (type == "tool.started") {
    // For example, at iteration 3 with one narration so far, the synthetic step is
    // "narration_local_3_2", and it is emitted before the step event.
    if (!state.text.empty()) {
      // Assistant text written before a tool call becomes a narration step of its own.
      std::string flushed = std::move(state.text);
      // A moved-from string is only valid, not guaranteed empty, so it is cleared explicitly.
      state.text.clear();
      ++state.narration_count;
      Json n = base_payload(chat_id, run_id);
      n["step_id"] = "narration_local_" + std::to_string(state.iteration) + "_" +
                     std::to_string(state.narration_count);
      n["iteration"] = state.iteration;
      n["text"] = std::move(flushed);
      n["timestamp"] = copy_of(data, "timestamp");
      out.emplace_back("tzagent-run-activity-narration", std::move(n));
    }
    Json p = base_payload(chat_id, run_id);
    p["status"] = "running";
    p["step_id"] = copy_of(data, "step_id");
    p["tool_name"] = copy_of(data, "tool");
    // Both args and preview are filled from the event's preview member.
    p["args"] = copy_of(data, "preview");
    p["preview"] = copy_of(data, "preview");
    p["iteration"] = given_iteration.value_or(state.iteration);
    p["timestamp"] = copy_of(data, "timestamp");
    p["event"] = whole_event();
    out.emplace_back("tzagent-run-step-delta", std::move(p));
  } else if (type == "tool.completed") {
    auto error = data.find("error");
    // Only a boolean true marks failure. With "error": "boom" the status is still completed,
    // though the raw error is passed on.
    const bool failed = error != data.end() && error->is_boolean() && error->get<bool>();
    Json p = base_payload(chat_id, run_id);
    p["step_id"] = copy_of(data, "step_id");
    p["status"] = failed ? "failed" : "completed";
    p["duration"] = copy_of(data, "duration");
    p["result"] = copy_of(data, "result");
    p["error"] = copy_of(data, "error");
    p["timestamp"] = copy_of(data, "timestamp");
    p["event"] = whole_event();
    out.emplace_back("tzagent-run-step-completed", std::move(p));
  } else if (type == "subagent.status") {
    Json own_run_id = string_of(data, "run_id");
    // A subagent's own string run_id replaces the run's id. The status defaults to running, and
    // the stream state is left untouched.
    Json p = base_payload(chat_id, own_run_id.is_string() ? own_run_id.get<std::string>() : run_id);
    p["parent_run_id"] = string_of(data, "parent_run_id");
    p["role"] = string_of(data, "role");
    p["goal"] = string_of(data, "goal");
    Json status = string_of(data, "status");
    p["status"] = status.is_string() ? status : Json("running");
    p["summary"] = string_of(data, "summary");
    out.emplace_back("tzagent-run-subagent-status", std::move(p));
  } else if (type == "run.completed") {
    Json output = string_of(data, "output");
    Json p = base_payload(chat_id, run_id);
    // Without a string output, the text gathered from deltas stands in as the full message.
    p["fullMessage"] = output.is_string() ? output : Json(state.text);
    p["execution_trace"] = copy_of(data, "execution_trace");
    p["duration_sec"] = copy_of(data, "duration_sec");
    p["status"] = "completed";
    out.emplace_back("tzagent-run-complete", std::move(p));
  }
  return out;
}

}  // namespace

std::vector<InterfaceEvent> translate_stream_event(const std::string& chat_id,
                                                   const std::string& run_id, const Json& data,
                                                   RunStreamState& state) {
  return translate(chat_id, run_id, data, state, nullptr);
}

std::vector<InterfaceEvent> translate_stream_event(const std::string& chat_id,
                                                   const std::string& run_id, Json&& data,
                                                   RunStreamState& state) {
  // After the call `data` is left moved-from whenever the event type embeds the whole event.
  return translate(chat_id, run_id, data, state, &data);
}

}  // namespace tessaryn
