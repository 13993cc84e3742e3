// The interface's side of the host channel. The host injects window.__TESSARYN_IPC__ into
// every page of our own origin before any script runs; in a plain browser (the dev
// server opened outside the app) it is missing and every call fails with a clear text.

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

interface TessarynIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: HostEvent) => void): () => void;
  readonly label: string;
}

declare global {
  interface Window {
    __TESSARYN_IPC__?: TessarynIpc;
  }
}

const NOT_AVAILABLE = "The Tessaryn desktop host is not available in this page";

export function hostAvailable(): boolean {
  return window.__TESSARYN_IPC__ !== undefined;
}

// Resolves with the command's JSON result; rejects with the host's error text (a string).
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const ipc = window.__TESSARYN_IPC__;
  if (!ipc) return Promise.reject(NOT_AVAILABLE);
  return ipc.invoke(cmd, args) as Promise<T>;
}

export function listen<T = unknown>(event: string, handler: (e: HostEvent<T>) => void): () => void {
  const ipc = window.__TESSARYN_IPC__;
  if (!ipc) return () => {};
  return ipc.listen(event, handler as (e: HostEvent) => void);
}

export function currentLabel(): string {
  return window.__TESSARYN_IPC__?.label ?? "main";
}

// Error texts arrive as strings; anything else (a script error) is shown by its message.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

// Events the native side sends to the interface.
export const HOST_EVENTS = [
  "terminal:data",
  "terminal:exit",
  "fs:vault-changed",
  "gateway:key-changed",
  "tzagent-run-message-delta",
  "tzagent-run-activity-narration",
  "tzagent-run-iteration-boundary",
  "tzagent-run-step-delta",
  "tzagent-run-step-completed",
  "tzagent-run-subagent-status",
  "tzagent-run-complete",
  "tzagent-run-error",
  "desktop-command-bus-request",
] as const;
