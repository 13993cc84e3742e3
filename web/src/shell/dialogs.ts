// In-page dialogs: confirmation and a one-line prompt. Each call stacks a dialog and
// resolves when the user answers; Escape cancels.
import { signal } from "@preact/signals";

export interface ConfirmOptions {
  title: string;
  body?: string;
  confirmLabel: string;
  destructive?: boolean;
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
    dialogs.value = [
      ...dialogs.value,
      {
        ...options,
        id,
        kind: "confirm",
        resolve: (v: boolean) => {
          remove(id);
          resolve(v);
        },
      },
    ];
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
