// Events the native side sends to the interface, with their payloads.

export interface TerminalDataPayload {
  sessionId: string;
  session_id?: string;
  data: string;
}

export interface TerminalExitPayload {
  sessionId: string;
  session_id?: string;
}

interface RunIds {
  chat_id: string;
  run_id?: string;
}

export interface RunMessageDeltaPayload extends RunIds {
  delta: string;
  fullMessage: string;
  iteration: number;
}

export interface RunNarrationPayload extends RunIds {
  step_id: unknown;
  iteration: number;
  text: unknown;
  timestamp: unknown;
  event?: Record<string, unknown>;
}

export interface RunIterationBoundaryPayload extends RunIds {
  iteration: unknown;
  has_tools: unknown;
  reason: unknown;
  timestamp: unknown;
  event: Record<string, unknown>;
}

export interface RunStepDeltaPayload extends RunIds {
  status: "running";
  step_id: unknown;
  tool_name: unknown;
  args: unknown;
  preview: unknown;
  iteration: number;
  timestamp: unknown;
  event: Record<string, unknown>;
}

export interface RunStepCompletedPayload extends RunIds {
  step_id: unknown;
  status: "completed" | "failed";
  duration: unknown;
  result: unknown;
  error: unknown;
  timestamp: unknown;
  event: Record<string, unknown>;
}

export interface RunSubagentStatusPayload extends RunIds {
  parent_run_id: string | null;
  role: string | null;
  goal: string | null;
  status: string;
  summary: string | null;
}

export interface RunCompletePayload extends RunIds {
  fullMessage: string;
  execution_trace: unknown;
  duration_sec: unknown;
  status: "completed";
}

export interface RunErrorPayload extends RunIds {
  error: string;
}

export interface CommandBusBridgeRequest {
  request_id?: string;
  kind?: string;
  domain?: string;
  action?: string;
  payload?: unknown;
  source?: string;
  timeout_ms?: number;
  include_unavailable?: boolean;
}

export interface CloseRequestedPayload {
  request_id: string;
  reason: "window" | "quit";
}

export interface UpdaterProgressPayload {
  received: number;
  total: number | null;
}

// A write to the record store: the changed records' ids, empty after a bulk write (an
// import, a bulk insert), when listeners reload what they show.
export interface RecordsChangedPayload {
  entity: string;
  ids: string[];
}

export interface Events {
  "terminal:data": TerminalDataPayload;
  "terminal:exit": TerminalExitPayload;
  // The user interrupted the session's program (Ctrl+C with the terminal signalling):
  // output before this event that is not shown yet is stale.
  "terminal:interrupt": TerminalExitPayload;
  "fs:vault-changed": null;
  "gateway:key-changed": null;
  "records:changed": RecordsChangedPayload;
  "tzagent-run-message-delta": RunMessageDeltaPayload;
  "tzagent-run-activity-narration": RunNarrationPayload;
  "tzagent-run-iteration-boundary": RunIterationBoundaryPayload;
  "tzagent-run-step-delta": RunStepDeltaPayload;
  "tzagent-run-step-completed": RunStepCompletedPayload;
  "tzagent-run-subagent-status": RunSubagentStatusPayload;
  "tzagent-run-complete": RunCompletePayload;
  "tzagent-run-error": RunErrorPayload;
  // Listened to for completeness; the host never emits it (an abort arrives as a run error).
  "tzagent-run-cancelled": RunIds;
  "desktop-command-bus-request": CommandBusBridgeRequest;
  "host:close-requested": CloseRequestedPayload;
  "host:updater-progress": UpdaterProgressPayload;
}

export type EventName = keyof Events;

export const RUN_EVENTS = [
  "tzagent-run-message-delta",
  "tzagent-run-activity-narration",
  "tzagent-run-iteration-boundary",
  "tzagent-run-step-delta",
  "tzagent-run-step-completed",
  "tzagent-run-subagent-status",
  "tzagent-run-complete",
  "tzagent-run-error",
  "tzagent-run-cancelled",
] as const satisfies readonly EventName[];
