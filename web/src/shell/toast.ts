// Toasts for outcomes: success disappears after 4 s, errors stay until dismissed and can
// copy their details (the command and its arguments, with secrets left out).
import { signal } from "@preact/signals";

export type ToastKind = "success" | "error" | "info";

export interface ToastDetails {
  command?: string;
  args?: unknown;
}

// A button on the toast that undoes or follows up the outcome ("Undo").
export interface ToastAction {
  label: string;
  run: () => void;
}

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
  details?: ToastDetails;
  action?: ToastAction;
}

export const toasts = signal<readonly Toast[]>([]);
let nextId = 1;
const SUCCESS_MS = 4000;
// A toast with an action stays longer, to leave time to reach its button.
const ACTION_MS = 8000;
const SECRET_KEY = /token|secret|password|key|authorization/i;

export function dismissToast(id: number): void {
  toasts.value = toasts.value.filter((t) => t.id !== id);
}

// Errors stay until dismissed (the oldest beyond this many are dropped); the others go by
// themselves.
const KEEP_ERRORS = 50;
// Error toasts shown at once; the older ones collapse into "N more".
export const SHOWN_ERRORS = 3;

function push(kind: ToastKind, text: string, details?: ToastDetails, action?: ToastAction): number {
  const id = nextId++;
  const next = [...toasts.value, { id, kind, text, details, action }];
  const errors = next.filter((t) => t.kind === "error");
  const drop = new Set(errors.slice(0, Math.max(0, errors.length - KEEP_ERRORS)).map((t) => t.id));
  toasts.value = drop.size ? next.filter((t) => !drop.has(t.id)) : next;
  if (kind !== "error") setTimeout(() => dismissToast(id), action ? ACTION_MS : SUCCESS_MS);
  return id;
}

export function dismissAllErrors(): void {
  toasts.value = toasts.value.filter((t) => t.kind !== "error");
}

// What the stack shows: every other toast and the newest `max` errors, in order, and how
// many older errors are collapsed.
export function toastStack(list: readonly Toast[], max = SHOWN_ERRORS): { shown: Toast[]; collapsed: number } {
  const errors = list.filter((t) => t.kind === "error");
  const hidden = new Set(errors.slice(0, Math.max(0, errors.length - max)).map((t) => t.id));
  return { shown: list.filter((t) => !hidden.has(t.id)), collapsed: hidden.size };
}

export const toast = {
  success: (text: string, action?: ToastAction) => push("success", text, undefined, action),
  info: (text: string) => push("info", text),
  error: (text: string, details?: ToastDetails) => push("error", text, details),
};

// Arguments with every secret-looking value replaced.
export function redact(value: unknown, depth = 0): unknown {
  if (depth > 6) return "…";
  if (Array.isArray(value)) return value.map((v) => redact(v, depth + 1));
  if (value && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) out[k] = SECRET_KEY.test(k) ? "[hidden]" : redact(v, depth + 1);
    return out;
  }
  return value;
}

export function detailsText(t: Toast): string {
  const lines: string[] = [];
  if (t.details?.command) lines.push(`Command: ${t.details.command}`);
  if (t.details?.args !== undefined) lines.push(`Arguments: ${JSON.stringify(redact(t.details.args))}`);
  lines.push(`Error: ${t.text}`);
  return lines.join("\n");
}
