// Translation of agent stream events into interface events, and the event-stream parser.
#include <gtest/gtest.h>

#include "tzagent/tzagent.h"

namespace tessaryn {
namespace {

// One input event and the events it must produce. In an expected payload the string
// "$data" stands for the input event itself.
struct Step {
  // JSON text of one agent stream event; it is parsed again for each run, so every step starts
  // from a fresh Json value.
  std::string input;
  // Pairs of interface event name and JSON payload text, compared by index in the order the
  // translator returns them; an empty vector means the event must produce nothing at all.
  std::vector<std::pair<std::string, std::string>> expected;
};

// A named sequence of steps fed to one shared RunStreamState, so each step sees the text,
// iteration and narration count left by the steps before it.
struct TranslateCase {
  std::string name;
  std::vector<Step> steps;
  // When set, the state's text, iteration and narration_count are checked after the last step;
  // nullopt skips that check for cases that only test payloads.
  std::optional<RunStreamState> final_state;
};

// Replaces a top-level "event" member whose value is "$data" with the parsed input, so payloads
// that echo the whole input event need not repeat it. Non-objects, and objects without that
// marker, come back unchanged. The parameter is taken by value, so it can be edited in place and
// returned.
Json resolve(Json expected, const Json& input) {
  if (expected.is_object()) {
    auto it = expected.find("event");
    if (it != expected.end() && *it == "$data") *it = input;
  }
  return expected;
}

// Decimal text of UINT64_MAX, spliced into the JSON so the parser reads the largest unsigned
// 64-bit integer; the case that uses it ends with iteration UINT64_MAX.
const char* kMaxU64 = "18446744073709551615";

// Each case pins one translator rule, traced through its expectations. In the first case "Hel"
// then "lo" at iteration 0 give fullMessage "Hello"; iteration 1 restarts the text at "New"; a
// delta without an iteration keeps the last one, giving "New!". In the second case a missing or
// non-string delta yields nothing and leaves the state alone. Iterations -1 and 1.5 are not
// unsigned integers, so the state's 0 is used and the text still grows to "Hi!?". A boundary at
// iteration 2 clears the text and makes the next delta iteration 3.
std::vector<TranslateCase> translate_cases() {
  // A boundary with a non-integer iteration echoes that value as given and keeps the state's
  // iteration. Text pending when a tool starts is flushed first as a narration whose step id is
  // "narration_local_", then the iteration, then the narration count after counting it. So a first
  // tool at iteration 0 gives "narration_local_0_1", and after two received narrations at
  // iteration 2 the flush gives "narration_local_2_3". Only a boolean true error marks a step
  // failed. Run completion prefers a string output over the accumulated text. Non-object input, or
  // a missing or non-string event, gives nothing.
  return {
      {"deltas accumulate within an iteration and restart in a new one",
       {{R"({"event":"message.delta","delta":"Hel"})",
         {{"tzagent-run-message-delta",
           R"({"chat_id":"c","run_id":"r","delta":"Hel","fullMessage":"Hel","iteration":0})"}}},
        {R"({"event":"message.delta","delta":"lo","iteration":0})",
         {{"tzagent-run-message-delta",
           R"({"chat_id":"c","run_id":"r","delta":"lo","fullMessage":"Hello","iteration":0})"}}},
        {R"({"event":"message.delta","delta":"New","iteration":1})",
         {{"tzagent-run-message-delta",
           R"({"chat_id":"c","run_id":"r","delta":"New","fullMessage":"New","iteration":1})"}}},
        {R"({"event":"message.delta","delta":"!"})",
         {{"tzagent-run-message-delta",
           R"({"chat_id":"c","run_id":"r","delta":"!","fullMessage":"New!","iteration":1})"}}}},
       RunStreamState{"New!", 1, 0}},
      {"delta without a string delta, or with a non-integer iteration",
       {{R"({"event":"message.delta","delta":"Hi"})",
         {{"tzagent-run-message-delta",
           R"({"chat_id":"c","run_id":"r","delta":"Hi","fullMessage":"Hi","iteration":0})"}}},
        {R"({"event":"message.delta"})", {}},
        {R"({"event":"message.delta","delta":5,"iteration":7})", {}},
        {R"({"event":"message.delta","delta":"!","iteration":-1})",
         {{"tzagent-run-message-delta",
           R"({"chat_id":"c","run_id":"r","delta":"!","fullMessage":"Hi!","iteration":0})"}}},
        {R"({"event":"message.delta","delta":"?","iteration":1.5})",
         {{"tzagent-run-message-delta",
           R"({"chat_id":"c","run_id":"r","delta":"?","fullMessage":"Hi!?","iteration":0})"}}}},
       RunStreamState{"Hi!?", 0, 0}},
      {"boundary advances past its iteration and clears the text",
       {{R"({"event":"message.delta","delta":"a"})",
         {{"tzagent-run-message-delta",
           R"({"chat_id":"c","run_id":"r","delta":"a","fullMessage":"a","iteration":0})"}}},
        {R"({"event":"iteration.boundary","iteration":2,"has_tools":true,"reason":"tools","timestamp":9,"x":1})",
         {{"tzagent-run-iteration-boundary",
           R"({"chat_id":"c","run_id":"r","iteration":2,"has_tools":true,"reason":"tools","timestamp":9,"event":"$data"})"}}},
        {R"({"event":"message.delta","delta":"b"})",
         {{"tzagent-run-message-delta",
           R"({"chat_id":"c","run_id":"r","delta":"b","fullMessage":"b","iteration":3})"}}}},
       RunStreamState{"b", 3, 0}},
      {"boundary saturates at the largest iteration; without one it keeps the state's",
       {{std::string(R"({"event":"iteration.boundary","iteration":)") + kMaxU64 + "}",
         {{"tzagent-run-iteration-boundary",
           std::string(R"({"chat_id":"c","run_id":"r","iteration":)") + kMaxU64 +
               R"(,"has_tools":null,"reason":null,"timestamp":null,"event":"$data"})"}}},
        {R"({"event":"iteration.boundary","iteration":"7"})",
         {{"tzagent-run-iteration-boundary",
           R"({"chat_id":"c","run_id":"r","iteration":"7","has_tools":null,"reason":null,"timestamp":null,"event":"$data"})"}}}},
       RunStreamState{"", UINT64_MAX, 0}},
      {"text before a tool call becomes a narration step first",
       {{R"({"event":"message.delta","delta":"Hi"})",
         {{"tzagent-run-message-delta",
           R"({"chat_id":"c","run_id":"r","delta":"Hi","fullMessage":"Hi","iteration":0})"}}},
        {R"({"event":"tool.started","step_id":"s1","tool":"search","preview":{"q":1},"timestamp":7})",
         {{"tzagent-run-activity-narration",
           R"({"chat_id":"c","run_id":"r","step_id":"narration_local_0_1","iteration":0,"text":"Hi","timestamp":7})"},
          {"tzagent-run-step-delta",
           R"({"chat_id":"c","run_id":"r","status":"running","step_id":"s1","tool_name":"search","args":{"q":1},"preview":{"q":1},"iteration":0,"timestamp":7,"event":"$data"})"}}},
        {R"({"event":"tool.started","step_id":"s2","iteration":4})",
         {{"tzagent-run-step-delta",
           R"({"chat_id":"c","run_id":"r","status":"running","step_id":"s2","tool_name":null,"args":null,"preview":null,"iteration":4,"timestamp":null,"event":"$data"})"}}}},
       RunStreamState{"", 0, 1}},
      {"received narrations count towards the synthetic step id",
       {{R"({"event":"message.delta","delta":"dropped"})",
         {{"tzagent-run-message-delta",
           R"({"chat_id":"c","run_id":"r","delta":"dropped","fullMessage":"dropped","iteration":0})"}}},
        {R"({"event":"activity.narration","step_id":"n1","iteration":2,"text":"Looking","timestamp":"t"})",
         {{"tzagent-run-activity-narration",
           R"({"chat_id":"c","run_id":"r","step_id":"n1","iteration":2,"text":"Looking","timestamp":"t","event":"$data"})"}}},
        {R"({"event":"activity.narration","text":5})",
         {{"tzagent-run-activity-narration",
           R"({"chat_id":"c","run_id":"r","step_id":null,"iteration":2,"text":5,"timestamp":null,"event":"$data"})"}}},
        {R"({"event":"message.delta","delta":"x"})",
         {{"tzagent-run-message-delta",
           R"({"chat_id":"c","run_id":"r","delta":"x","fullMessage":"x","iteration":2})"}}},
        {R"({"event":"tool.started","step_id":"s"})",
         {{"tzagent-run-activity-narration",
           R"({"chat_id":"c","run_id":"r","step_id":"narration_local_2_3","iteration":2,"text":"x","timestamp":null})"},
          {"tzagent-run-step-delta",
           R"({"chat_id":"c","run_id":"r","status":"running","step_id":"s","tool_name":null,"args":null,"preview":null,"iteration":2,"timestamp":null,"event":"$data"})"}}}},
       RunStreamState{"", 2, 3}},
      {"tool completion fails only on a boolean true error",
       {{R"({"event":"tool.completed","step_id":"s1","error":"boom","duration":1.5,"result":[1]})",
         {{"tzagent-run-step-completed",
           R"({"chat_id":"c","run_id":"r","step_id":"s1","status":"completed","duration":1.5,"result":[1],"error":"boom","timestamp":null,"event":"$data"})"}}},
        {R"({"event":"tool.completed","step_id":"s2","error":true,"timestamp":3})",
         {{"tzagent-run-step-completed",
           R"({"chat_id":"c","run_id":"r","step_id":"s2","status":"failed","duration":null,"result":null,"error":true,"timestamp":3,"event":"$data"})"}}},
        {R"({"event":"tool.completed","error":false})",
         {{"tzagent-run-step-completed",
           R"({"chat_id":"c","run_id":"r","step_id":null,"status":"completed","duration":null,"result":null,"error":false,"timestamp":null,"event":"$data"})"}}}},
       std::nullopt},
      {"subagent status defaults and its own run id",
       {{R"({"event":"subagent.status","summary":3,"role":"coder"})",
         {{"tzagent-run-subagent-status",
           R"({"chat_id":"c","run_id":"r","parent_run_id":null,"role":"coder","goal":null,"status":"running","summary":null})"}}},
        {R"({"event":"subagent.status","run_id":"sub","parent_run_id":"r","goal":"g","status":"done","summary":"ok"})",
         {{"tzagent-run-subagent-status",
           R"({"chat_id":"c","run_id":"sub","parent_run_id":"r","role":null,"goal":"g","status":"done","summary":"ok"})"}}},
        {R"({"event":"subagent.status","run_id":1,"status":2})",
         {{"tzagent-run-subagent-status",
           R"({"chat_id":"c","run_id":"r","parent_run_id":null,"role":null,"goal":null,"status":"running","summary":null})"}}}},
       std::nullopt},
      {"run completion falls back to the accumulated text",
       {{R"({"event":"message.delta","delta":"All done"})",
         {{"tzagent-run-message-delta",
           R"({"chat_id":"c","run_id":"r","delta":"All done","fullMessage":"All done","iteration":0})"}}},
        {R"({"event":"run.completed","duration_sec":2,"execution_trace":{"steps":1}})",
         {{"tzagent-run-complete",
           R"({"chat_id":"c","run_id":"r","fullMessage":"All done","execution_trace":{"steps":1},"duration_sec":2,"status":"completed"})"}}},
        {R"({"event":"run.completed","output":7})",
         {{"tzagent-run-complete",
           R"({"chat_id":"c","run_id":"r","fullMessage":"All done","execution_trace":null,"duration_sec":null,"status":"completed"})"}}},
        {R"({"event":"run.completed","output":"Final"})",
         {{"tzagent-run-complete",
           R"({"chat_id":"c","run_id":"r","fullMessage":"Final","execution_trace":null,"duration_sec":null,"status":"completed"})"}}}},
       RunStreamState{"All done", 0, 0}},
      {"unknown or malformed events yield nothing",
       {{R"({"event":"message.delta","delta":"keep"})",
         {{"tzagent-run-message-delta",
           R"({"chat_id":"c","run_id":"r","delta":"keep","fullMessage":"keep","iteration":0})"}}},
        {R"({"event":"ping"})", {}},
        {R"({"delta":"x"})", {}},
        {R"({"event":5})", {}},
        {R"(["message.delta"])", {}},
        {R"("run.completed")", {}}},
       RunStreamState{"keep", 0, 0}},
  };
}

// Runs every case from a default state. An ASSERT failure returns from the whole test body, so the
// remaining cases are skipped after the first count mismatch.
TEST(TzagentTranslate, CasesInOrder) {
  for (const auto& c : translate_cases()) {
    // Names the case, and below it the step, in any failure message, since all cases share one
    // test.
    SCOPED_TRACE(c.name);
    // A default state is expected to hold empty text, iteration 0 and narration count 0, as every
    // case's first delta expectation shows.
    RunStreamState state;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.input);
      Json input = Json::parse(step.input);
      // "c" and "r" are echoed as chat_id and run_id in every payload, except that a subagent
      // status with a string run_id of its own reports that id instead.
      auto out = translate_stream_event("c", "r", input, state);
      // The counts are checked first, so that indexing out[i] and expected[i] below stays in
      // range.
      ASSERT_EQ(out.size(), step.expected.size());
      for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].first, step.expected[i].first);
        // Payloads are compared as Json values, so member order does not matter; the actual
        // payload is dumped on a mismatch.
        EXPECT_EQ(out[i].second, resolve(Json::parse(step.expected[i].second), input))
            << out[i].second.dump();
      }
    }
    // Only cases with a final_state check the accumulated state after their last step.
    if (c.final_state) {
      EXPECT_EQ(state.text, c.final_state->text);
      EXPECT_EQ(state.iteration, c.final_state->iteration);
      EXPECT_EQ(state.narration_count, c.final_state->narration_count);
    }
  }
}

// ---- event-stream parser ----------------------------------------------------------

struct SseCase {
  std::string name;
  // Raw bytes fed to the parser, which may include byte-order marks, bare CR and invalid UTF-8.
  std::string stream;
  // The data of each dispatched event, in dispatch order.
  std::vector<std::string> events;
  // Whether the parser must report failure once the whole stream has been fed.
  bool failed = false;
};

// Worked rules: "data:tight" keeps its text, while "data:  loose" loses only one space and gives "
// loose". A bare "data" line dispatches "", and two empty data lines are joined with LF into "\n".
// In "a\r\n\ndata: b\n\r" the CRLF ends a line, the LF is a blank line that dispatches "a", and
// the final CR dispatches "b". A mark after the start makes its line an unknown field, so it is
// ignored. After invalid UTF-8 nothing more is dispatched, not even the later "b".
std::vector<SseCase> sse_cases() {
  return {
      {"one event", "data: a\n\n", {"a"}},
      {"leading byte-order mark",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {"a"}},
      {"a mark later on is part of the line",
       "data: a\n\n\xEF\xBB\xBF"
       "data: b\n\n",
       {"a"}},
      {"CR line ends", "data: a\r\rdata: b\r\r", {"a", "b"}},
      {"CRLF line ends", "data: a\r\ndata: b\r\n\r\n", {"a\nb"}},
      {"mixed line ends", "data: a\r\n\ndata: b\n\r", {"a", "b"}},
      {"multi-line data joined with LF",
       "data: one\ndata: two\ndata: three\n\n",
       {"one\ntwo\nthree"}},
      {"one leading space is dropped", "data:tight\n\ndata:  loose\n\n", {"tight", " loose"}},
      {"empty data lines", "data\n\ndata:\ndata:\n\n", {"", "\n"}},
      {"comments and other fields are ignored",
       ": keep-alive\nevent: x\nid: 3\nretry: 10\nfoo\ndata: a\n\n:only a comment\n\n",
       {"a"}},
      {"blank lines without data dispatch nothing", "\n\n\r\n", {}},
      {"an unfinished event is not dispatched", "data: a\n\ndata: b\n", {"a"}},
      {"UTF-8 text passes",
       "data: {\"t\":\"h\xC3\xA9 \xE2\x9C\x93\"}\n\n",
       {"{\"t\":\"h\xC3\xA9 \xE2\x9C\x93\"}"}},
      {"invalid UTF-8 breaks the stream", "data: a\n\ndata: \xFF\n\ndata: b\n\n", {"a"}, true},
      {"a broken mark is invalid text",
       "\xEF\xBB"
       "data: a\n\n",
       {},
       true},
  };
}

// Feeds the stream to one parser in pieces split at the given offsets, which are expected to rise
// and stay within the stream. The last piece runs from the final cut to the end. A cut at 0 or at
// the end makes an empty piece, which the parser must accept.
std::vector<std::string> feed_chunks(const std::string& stream, const std::vector<size_t>& cuts,
                                     bool* failed) {
  SseParser parser;
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t cut : cuts) {
    // A string_view slice avoids copying each piece; events are appended to out across all feeds.
    parser.feed(std::string_view(stream).substr(at, cut - at), out);
    at = cut;
  }
  parser.feed(std::string_view(stream).substr(at), out);
  *failed = parser.failed();
  return out;
}

// Shows that results do not depend on chunk boundaries, including splits inside a CRLF pair, a
// multi-byte UTF-8 character or the leading mark. Each stream is fed whole, with every single cut,
// and one byte at a time.
TEST(TzagentSse, CasesWithChunkBoundariesAnywhere) {
  for (const auto& c : sse_cases()) {
    SCOPED_TRACE(c.name);
    bool failed = false;
    EXPECT_EQ(feed_chunks(c.stream, {}, &failed), c.events);
    EXPECT_EQ(failed, c.failed);
    // Every single cut, and byte by byte.
    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      EXPECT_EQ(feed_chunks(c.stream, {cut}, &failed), c.events);
      EXPECT_EQ(failed, c.failed);
    }
    // All interior offsets, so each feed gets exactly one byte.
    std::vector<size_t> every;
    for (size_t i = 1; i < c.stream.size(); ++i) every.push_back(i);
    EXPECT_EQ(feed_chunks(c.stream, every, &failed), c.events);
    EXPECT_EQ(failed, c.failed);
  }
}

// After a failure even a complete, valid event is dropped. Here "\xC3" is a UTF-8 lead byte with
// no continuation byte.
TEST(TzagentSse, FailedParserIgnoresLaterInput) {
  SseParser parser;
  EXPECT_TRUE(parser.feed("data: \xC3\n\n").empty());
  EXPECT_TRUE(parser.failed());
  EXPECT_TRUE(parser.feed("data: ok\n\n").empty());
}

// A line, or the data of one event, longer than the limit fails the parser (events
// completed before it are kept), however the bytes are cut.
TEST(TzagentSse, LinesAndEventsOverTheLimitFail) {
  struct Case {
    std::string stream;
    std::vector<std::string> events;
    bool too_long;
  };
  // With a limit of 14, "data: 12345678" is exactly 14 bytes and passes. Two 10-byte lines give 9
  // bytes of data ("1234\n5678"), but adding "90123" makes 15. The comment line fails on its
  // length even though comments are otherwise ignored, and the unterminated 15-byte line fails
  // before any line end arrives.
  const Case cases[] = {
      {"data: 12345678\n\n", {"12345678"}, false},  // "data: " + 8 = 14 bytes: at the limit
      {"data: 123456789\n\n", {}, true},
      {"data: a\n\ndata: 123456789", {"a"}, true},  // never ends its line
      {"data: 1234\ndata: 5678\n\n", {"1234\n5678"}, false},
      {"data: 1234\ndata: 5678\ndata: 90123\n\n", {}, true},  // one event's data too long
      {": a comment of some length\n", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    // Step sizes of the whole stream, 1 and 3; substr clamps the last short piece.
    for (size_t step : {c.stream.size(), size_t{1}, size_t{3}}) {
      // The constructor argument is the byte limit that both a line and one event's joined data
      // must stay within.
      SseParser parser(14);
      std::vector<std::string> out;
      for (size_t at = 0; at < c.stream.size(); at += step) {
        parser.feed(std::string_view(c.stream).substr(at, step), out);
      }
      EXPECT_EQ(out, c.events);
      EXPECT_EQ(parser.too_long(), c.too_long);
      // In these cases the parser fails exactly when something is too long.
      EXPECT_EQ(parser.failed(), c.too_long);
    }
  }
}

// ---- request helpers ----------------------------------------------------------------

TEST(TzagentRequest, EventsAddressKeepsOneRunsSegment) {
  // Trailing slashes and a final "runs" segment collapse, so the result ends in exactly one
  // "runs/R/events". "runsx" is not a runs segment, so "/runs" is appended after it, and a bare
  // origin gains "/runs/R/events".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h:1/v1/runs", "http://h:1/v1/runs/R/events"},
      {"http://h:1/v1/runs/", "http://h:1/v1/runs/R/events"},
      {"http://h:1/v1/runs/runs", "http://h:1/v1/runs/R/events"},
      {"http://h:1/agent/", "http://h:1/agent/runs/R/events"},
      {"http://h:1/v1/runsx", "http://h:1/v1/runsx/runs/R/events"},
      {"http://h:1", "http://h:1/runs/R/events"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(events_address(url, "R"), expected) << url;
}

// A code followed by its standard reason phrase; codes without one, such as 199 and 599, get
// "<unknown status code>".
TEST(TzagentRequest, StatusTextUsesStandardPhrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(199), "199 <unknown status code>");
}

}  // namespace
}  // namespace tessaryn
