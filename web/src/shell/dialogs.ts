// In-page dialogs: confirmation and a one-line prompt. Each call stacks a dialog and
// resolves when the user answers; Escape cancels.
import { signal } from "@preact/signals";

export interface ConfirmOptions {
  title: string;
  body?: string;
  // A path or name shown in full, in monospace, under the body.
  detail?: string;
  confirmLabel: string;
  destructive?: boolean;
  // Focus starts on Cancel (a stray Enter must not agree).
  focusCancel?: boolean;
  // Unanswered after this long, the dialog closes as cancelled.
  timeoutMs?: number;
}

export interface PromptOptions {
  title: string;
  label: string;
  value?: string;
  confirmLabel: string;
}

export type OpenDialog =
  | ({ id: number; kind: "confirm"; resolve: (v: boolean) => void } & ConfirmOptions)
  | ({ id: number; kind: "prompt"; resolve: (v: string | null) => void } & PromptOptions);

export const dialogs = signal<readonly OpenDialog[]>([]);
let nextId = 1;

function remove(id: number) {
  dialogs.value = dialogs.value.filter((d) => d.id !== id);
}

export function confirm(options: ConfirmOptions): Promise<boolean> {
  return new Promise((resolve) => {
    const id = nextId++;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let answered = false;
    const answer = (v: boolean) => {
      if (answered) return;
      answered = true;
      clearTimeout(timer);
      remove(id);
      resolve(v);
    };
    if (options.timeoutMs !== undefined) timer = setTimeout(() => answer(false), Math.max(0, options.timeoutMs));
    dialogs.value = [...dialogs.value, { ...options, id, kind: "confirm", resolve: answer }];
  });
}

export function prompt(options: PromptOptions): Promise<string | null> {
  return new Promise((resolve) => {
    const id = nextId++;
    dialogs.value = [
      ...dialogs.value,
      {
        ...options,
        id,
        kind: "prompt",
        resolve: (v: string | null) => {
          remove(id);
          resolve(v);
        },
      },
    ];
  });
}

// Cancels the topmost dialog (Escape); answers whether there was one.
export function cancelTopDialog(): boolean {
  const top = dialogs.value[dialogs.value.length - 1];
  if (!top) return false;
  if (top.kind === "confirm") top.resolve(false);
  else top.resolve(null);
  return true;
}
