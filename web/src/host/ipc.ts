// The only module that touches window.__TESSARYN_IPC__. The host injects it into every
// page of our origin before any script runs; in a plain browser (the dev server opened
// outside the app) it is missing and every call rejects with a clear text.
import type { Commands } from "./commands";
import { credentialKinds, credentialsChanged } from "./credential-changes";
import type { Events } from "./events";

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface TessarynIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: HostEvent) => unknown): () => void;
  readonly label: string;
}

declare global {
  interface Window {
    __TESSARYN_IPC__?: TessarynIpc;
  }
}

export const NO_HOST = "The Tessaryn desktop host is not available in this page";

export function hasHost(): boolean {
  return window.__TESSARYN_IPC__ !== undefined;
}

// Resolves with the command's JSON result; rejects with the host's error text (a string).
export function invoke<K extends keyof Commands>(cmd: K, args: Commands[K]["args"]): Promise<Commands[K]["result"]> {
  const ipc = window.__TESSARYN_IPC__;
  if (!ipc) return Promise.reject(NO_HOST);
  try {
    const result = ipc.invoke(cmd, args as Record<string, unknown>) as Promise<Commands[K]["result"]>;
    // Copies of changed credentials are dropped once the change has been made (or tried).
    const kinds = credentialKinds(cmd);
    if (kinds.length > 0) {
      const changed = () => credentialsChanged(kinds);
      void Promise.resolve(result).then(changed, changed);
    }
    return result;
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

// A handler that returns a promise holds back the host's acknowledgement of the batch
// that carried the event until it settles (flow control for streams).
export function listen<K extends keyof Events>(
  event: K,
  handler: (payload: Events[K]) => void | Promise<void>,
): () => void {
  const ipc = window.__TESSARYN_IPC__;
  if (!ipc) return () => {};
  return ipc.listen(event, (e) => handler(e.payload as Events[K]));
}

export function windowLabel(): string {
  return window.__TESSARYN_IPC__?.label ?? "main";
}

// Error texts arrive as strings; anything else (a script error) is shown by its message.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}
