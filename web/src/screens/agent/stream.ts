// One chat turn as the run's events describe it: live assistant text, narration, tool
// steps with their input and outcome, sub-agents, iteration boundaries, completion and
// errors. A pure reducer, so the view and the tests see the same thing.

import { RUN_EVENTS } from "../../host/events";

export { RUN_EVENTS };
export type RunEventName = (typeof RUN_EVENTS)[number];

export type TurnStatus = "thinking" | "starting" | "streaming" | "completed" | "error" | "stopped";

export interface StepItem {
  kind: "step";
  id: string;
  tool: string;
  args: unknown;
  status: "running" | "completed" | "failed";
  startedAt: number;
  durationMs: number | null;
  result: unknown;
  error: unknown;
}
export type TurnItem =
  | { kind: "narration"; id: string; text: string; iteration: number }
  | StepItem
  | { kind: "boundary"; iteration: number; reason: string; hasTools: boolean }
  | { kind: "text"; iteration: number; text: string }
  | { kind: "notice"; text: string };

export interface Subagent {
  runId: string;
  role: string;
  goal: string;
  status: string;
  summary: string;
}

export interface Turn {
  status: TurnStatus;
  // The run id the request proposed (null until the request goes out) and the id of the
  // run this turn follows, learned from the first event that belongs to it.
  requestedRunId: string | null;
  runId: string | null;
  items: TurnItem[];
  // The assistant's text of the current iteration, as it streams.
  text: string;
  iteration: number;
  subagents: Subagent[];
  final: string | null;
  error: string | null;
  deltas: number;
  startedAt: number;
  endedAt: number | null;
  // The id of the message the turn becomes when it ends.
  messageId: string;
}

export function newTurn(now: number, messageId: string): Turn {
  return { status: "thinking", requestedRunId: null, runId: null, items: [], text: "", iteration: 0, subagents: [], final: null, error: null, deltas: 0, startedAt: now, endedAt: null, messageId };
}

export const isLive = (t: Turn) => t.status === "thinking" || t.status === "starting" || t.status === "streaming";

const s = (v: unknown): string => (typeof v === "string" ? v : "");
const n = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

// The live text becomes a finished paragraph of the turn before something else begins.
function settleText(t: Turn, items: TurnItem[]): TurnItem[] {
  return t.text.trim() === "" ? items : [...items, { kind: "text", iteration: t.iteration, text: t.text }];
}

export function notice(t: Turn, text: string): Turn {
  return { ...t, items: [...t.items, { kind: "notice", text }] };
}

const NONE: ReadonlySet<string> = new Set();

// The run an event speaks for: its `run_id`, except for a sub-agent's status, whose
// `run_id` is the sub-agent's own and whose parent is the run.
function eventRun(name: string, p: Record<string, unknown>): string | null {
  const id = name === "tzagent-run-subagent-status" ? p.parent_run_id : p.run_id;
  return typeof id === "string" ? id : null;
}

// The turn with its run id learned when an event of the chat belongs to the live turn's
// run, else null. Events arrive for every run of the chat: an earlier run may still send
// (a late delta or completion after the next message went out), so a turn takes only
// events of one run. Nothing belongs to it before its request goes out; the first event
// of a run that the chat has not seen end (`ended`) names the turn's run, and from then
// on only that run's events count. An event without a run id (a failure to start the
// run) counts while no run has been learned; a sub-agent's status without a parent
// cannot be placed and counts while the turn runs.
export function claim(t: Turn, name: string, p: Record<string, unknown>, ended: ReadonlySet<string> = NONE): Turn | null {
  if (!isLive(t) || t.requestedRunId === null) return null;
  const id = eventRun(name, p);
  if (id === null) return t.runId === null || name === "tzagent-run-subagent-status" ? t : null;
  if (t.runId !== null) return id === t.runId ? t : null;
  if (ended.has(id)) return null;
  return { ...t, runId: id };
}

// Applies one run event of the chat to its live turn (`claim` decides whether it is the
// turn's); an event of another run leaves the turn as it is.
export function takeEvent(t: Turn, name: string, p: Record<string, unknown>, now: number, ended: ReadonlySet<string> = NONE): Turn {
  const mine = claim(t, name, p, ended);
  return mine ? applyEvent(mine, name, p, now) : t;
}

// One event of the turn's own run.
export function applyEvent(t: Turn, name: string, p: Record<string, unknown>, now: number): Turn {
  if (!isLive(t)) return t;
  const base: Turn = { ...t, status: "streaming" };
  switch (name) {
    case "tzagent-run-message-delta": {
      const iteration = n(p.iteration) ?? t.iteration;
      const items = iteration !== t.iteration ? settleText(t, t.items) : t.items;
      const kept = iteration !== t.iteration ? "" : t.text;
      const text = typeof p.fullMessage === "string" ? p.fullMessage : kept + s(p.delta);
      return { ...base, items, text, iteration, deltas: t.deltas + 1 };
    }
    case "tzagent-run-activity-narration": {
      const text = s(p.text);
      // A narration without `event` is the streamed text itself, flushed before a tool call.
      const items = p.event === undefined && text === t.text ? t.items : settleText(t, t.items);
      return {
        ...base,
        text: "",
        iteration: n(p.iteration) ?? t.iteration,
        items: [...items, { kind: "narration", id: s(p.step_id), text, iteration: n(p.iteration) ?? t.iteration }],
      };
    }
    case "tzagent-run-iteration-boundary": {
      const iteration = n(p.iteration) ?? t.iteration;
      return {
        ...base,
        text: "",
        iteration: iteration + 1,
        items: [...settleText(t, t.items), { kind: "boundary", iteration, reason: s(p.reason), hasTools: p.has_tools === true }],
      };
    }
    case "tzagent-run-step-delta": {
      const id = s(p.step_id);
      const existing = t.items.findIndex((i) => i.kind === "step" && i.id === id && id !== "");
      const step: StepItem = {
        kind: "step",
        id,
        tool: s(p.tool_name) || "tool",
        args: p.args ?? p.preview ?? null,
        status: "running",
        startedAt: now,
        durationMs: null,
        result: null,
        error: null,
      };
      if (existing >= 0) {
        // Streamed input of a step already shown: update its arguments.
        const items = t.items.slice();
        items[existing] = { ...(items[existing] as StepItem), args: step.args };
        return { ...base, items };
      }
      return { ...base, items: [...settleText(t, t.items), step], text: "" };
    }
    case "tzagent-run-step-completed": {
      const id = s(p.step_id);
      const items = t.items.map((i): TurnItem =>
        i.kind === "step" && i.id === id && i.status === "running"
          ? {
              ...i,
              status: p.status === "failed" ? "failed" : "completed",
              durationMs: n(p.duration) ?? now - i.startedAt,
              result: p.result ?? null,
              error: p.error ?? null,
            }
          : i,
      );
      return { ...base, items };
    }
    case "tzagent-run-subagent-status": {
      const sub: Subagent = {
        runId: s(p.run_id),
        role: s(p.role),
        goal: s(p.goal),
        status: s(p.status) || "running",
        summary: s(p.summary),
      };
      const at = t.subagents.findIndex((x) => x.runId === sub.runId);
      const subagents = at >= 0 ? t.subagents.map((x, i) => (i === at ? sub : x)) : [...t.subagents, sub];
      return { ...base, subagents };
    }
    case "tzagent-run-complete": {
      const final = typeof p.fullMessage === "string" ? p.fullMessage : t.text;
      return { ...base, status: "completed", final, text: final, endedAt: now };
    }
    case "tzagent-run-error": {
      const error = s(p.error) || "The run failed.";
      const stopped = error === "Run aborted by user";
      return { ...base, status: stopped ? "stopped" : "error", error: stopped ? null : error, endedAt: now };
    }
    case "tzagent-run-cancelled":
      return { ...base, status: "stopped", endedAt: now };
    default:
      return t;
  }
}

// Ends a live turn from the interface's side (Stop with no answer from the run, a start
// failure).
export function endTurn(t: Turn, status: "stopped" | "error", now: number, error: string | null = null): Turn {
  if (!isLive(t)) return t;
  return { ...t, status, error, endedAt: now };
}

// What of an ended turn is kept as its message: its parts in the order they showed (a
// paragraph of an earlier iteration stays where it was, unless the final answer repeats
// it) and its text (the final answer, else the text of the last iteration).
export function keptTurn(t: Turn): { items: TurnItem[]; text: string } {
  const final = t.final;
  const items = final === null ? t.items : t.items.filter((i) => i.kind !== "text" || !final.includes(i.text.trim()));
  return { items, text: final ?? t.text };
}
