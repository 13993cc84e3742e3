// The terminal tabs of this window, kept outside the terminal chunk so that the state
// snapshot and the close guard can read them before the screen has ever been opened.
import { computed, signal } from "@preact/signals";

export interface TerminalTab {
  sessionId: string;
  name: string;
  exited: boolean;
}

export const tabs = signal<TerminalTab[]>([]);
export const activeSessionId = signal<string | null>(null);
export const liveCount = computed(() => tabs.value.filter((t) => !t.exited).length);

export function updateTab(sessionId: string, change: Partial<TerminalTab>): void {
  tabs.value = tabs.value.map((t) => (t.sessionId === sessionId ? { ...t, ...change } : t));
}

export function terminalsSnapshot(): { session_id: string; name: string; exited: boolean }[] {
  return tabs.value.map((t) => ({ session_id: t.sessionId, name: t.name, exited: t.exited }));
}
