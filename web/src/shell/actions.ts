// Palette actions: named, stable ids that the command palette lists and that
// desktop:execute runs by `commandId`.
import { signal } from "@preact/signals";

export interface Action {
  id: string;
  title: string;
  description?: string;
  shortcut?: string;
  section?: string;
  run: () => void | Promise<void>;
  available?: () => boolean;
}

export const actions = signal<readonly Action[]>([]);

export function registerAction(action: Action): () => void {
  if (actions.value.some((a) => a.id === action.id)) throw new Error(`Action '${action.id}' is registered twice`);
  actions.value = [...actions.value, action];
  return () => {
    actions.value = actions.value.filter((a) => a !== action);
  };
}

export function getAction(id: string): Action | undefined {
  return actions.value.find((a) => a.id === id);
}

export function isActionAvailable(a: Action): boolean {
  try {
    return a.available ? a.available() : true;
  } catch {
    return false;
  }
}

export function actionIds(): string[] {
  return actions.value.map((a) => a.id).sort();
}
