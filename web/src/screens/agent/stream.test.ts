import { describe, expect, it } from "vitest";

import { endTurn, keptTurn, newTurn, takeEvent, type Turn } from "./stream";

const sent = (): Turn => ({ ...newTurn(0, "m1"), requestedRunId: "r1" });
const play = (events: [string, Record<string, unknown>][], start: Turn = sent()) =>
  events.reduce((t, [name, p], i) => takeEvent(t, name, { chat_id: "c", run_id: "r1", ...p }, 100 * (i + 1)), start);

describe("turn reducer", () => {
  it("follows a whole turn: narration, text flushed before a tool, steps, sub-agent, boundary, completion", () => {
    const t = play([
      ["tzagent-run-activity-narration", { step_id: "n1", iteration: 0, text: "Reading", event: {} }],
      ["tzagent-run-message-delta", { delta: "Let ", fullMessage: "Let ", iteration: 0 }],
      ["tzagent-run-message-delta", { delta: "me look", fullMessage: "Let me look", iteration: 0 }],
      ["tzagent-run-activity-narration", { step_id: "narration_local_0_2", iteration: 0, text: "Let me look" }],
      ["tzagent-run-step-delta", { step_id: "s1", tool_name: "form:set_field", args: { field: "name" }, status: "running" }],
      ["tzagent-run-step-completed", { step_id: "s1", status: "completed", duration: 42, result: "ok" }],
      ["tzagent-run-step-delta", { step_id: "s2", tool_name: "web.fetch", args: null }],
      ["tzagent-run-step-completed", { step_id: "s2", status: "failed", duration: null, error: true }],
      ["tzagent-run-subagent-status", { run_id: "sub", parent_run_id: "r1", role: "reviewer", goal: "check", status: "running" }],
      ["tzagent-run-subagent-status", { run_id: "sub", parent_run_id: "r1", role: "reviewer", goal: "check", status: "completed", summary: "fine" }],
      ["tzagent-run-iteration-boundary", { iteration: 0, has_tools: true, reason: "tool_calls" }],
      ["tzagent-run-message-delta", { delta: "Done", fullMessage: "Done", iteration: 1 }],
      ["tzagent-run-complete", { fullMessage: "Done.", status: "completed" }],
    ]);
    expect(t.status).toBe("completed");
    expect(t.runId).toBe("r1");
    expect(t.items.map((i) => i.kind)).toEqual(["narration", "narration", "step", "step", "boundary"]);
    expect(t.items[1]).toMatchObject({ text: "Let me look" });
    expect(t.items[2]).toMatchObject({ status: "completed", durationMs: 42, tool: "form:set_field" });
    // No duration from the runtime: the time between start and completion as seen here.
    expect(t.items[3]).toMatchObject({ status: "failed", durationMs: 100 });
    expect(t.subagents).toEqual([{ runId: "sub", role: "reviewer", goal: "check", status: "completed", summary: "fine" }]);
    expect(t.iteration).toBe(1);
    expect(keptTurn(t)).toEqual({ items: t.items, text: "Done." });
  });

  it("keeps text of an earlier iteration when deltas move to the next one", () => {
    const t = play([
      ["tzagent-run-message-delta", { delta: "first", fullMessage: "first", iteration: 0 }],
      ["tzagent-run-message-delta", { delta: "second", fullMessage: "second", iteration: 1 }],
    ]);
    expect(t.items).toEqual([{ kind: "text", iteration: 0, text: "first" }]);
    expect(t.text).toBe("second");
    // Kept as shown: the earlier paragraph in its place, then the last one.
    expect(keptTurn(t)).toEqual({ items: [{ kind: "text", iteration: 0, text: "first" }], text: "second" });
    // A final answer that repeats the earlier paragraph keeps it once.
    const done = takeEvent(t, "tzagent-run-complete", { chat_id: "c", run_id: "r1", fullMessage: "first\n\nsecond" }, 9);
    expect(keptTurn(done)).toEqual({ items: [], text: "first\n\nsecond" });
  });

  it.each([
    { error: "Run aborted by user", status: "stopped", shown: null },
    { error: "tzagent server returned status 500 Internal Server Error", status: "error", shown: "tzagent server returned status 500 Internal Server Error" },
    { error: undefined, status: "error", shown: "The run failed." },
  ])("an error event '$error' ends the turn as $status", ({ error, status, shown }) => {
    const t = play([
      ["tzagent-run-message-delta", { delta: "x", fullMessage: "x", iteration: 0 }],
      ["tzagent-run-error", { error }],
    ]);
    expect([t.status, t.error]).toEqual([status, shown]);
    // Nothing changes an ended turn.
    expect(play([["tzagent-run-message-delta", { delta: "y", fullMessage: "xy" }]], t)).toBe(t);
    expect(endTurn(t, "stopped", 5)).toBe(t);
  });

  it("completion without a message keeps the streamed text", () => {
    const t = play([
      ["tzagent-run-message-delta", { delta: "abc", fullMessage: "abc", iteration: 0 }],
      ["tzagent-run-complete", { fullMessage: 7 }],
    ]);
    expect(keptTurn(t).text).toBe("abc");
  });
});
