// The terminal tabs of this window, kept outside the terminal chunk so that the state
// snapshot and the close guard can read them before the screen has ever been opened.
import { computed, signal } from "@preact/signals";

export interface TerminalTab {
  sessionId: string;
  // The session's name: "shell-{n}" until the user renames it.
  name: string;
  // The user gave the name; it then wins over what runs.
  renamed?: boolean;
  // The title the running program set (OSC 0 / 2); "" when it set none or cleared it.
  programTitle?: string;
  // The working directory: reported by the shell (OSC 7) or read from the shell process.
  cwd?: string;
  exited: boolean;
}

export const tabs = signal<TerminalTab[]>([]);
export const activeSessionId = signal<string | null>(null);
export const liveCount = computed(() => tabs.value.filter((t) => !t.exited).length);

export function updateTab(sessionId: string, change: Partial<TerminalTab>): void {
  tabs.value = tabs.value.map((t) => (t.sessionId === sessionId ? { ...t, ...change } : t));
}

// The last part of a path: "/home/ana/src/" -> "src", "/" -> "/".
export function folderName(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  if (trimmed === "") return path.startsWith("/") ? "/" : "";
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

// What the tab shows: the user's name for it, else the program's title, else the name of
// the working directory, else the session's name.
export function tabTitle(t: TerminalTab): string {
  if (t.renamed) return t.name;
  if (t.programTitle) return t.programTitle;
  const folder = t.cwd ? folderName(t.cwd) : "";
  return folder || t.name;
}

export function terminalsSnapshot(): { session_id: string; name: string; title: string; exited: boolean; active: boolean }[] {
  return tabs.value.map((t) => ({ session_id: t.sessionId, name: t.name, title: tabTitle(t), exited: t.exited, active: t.sessionId === activeSessionId.value }));
}

// The path of an OSC 7 report ("file://host/path", percent-encoded); null if it is not one.
export function cwdFromOsc7(data: string): string | null {
  const m = /^file:\/\/[^/]*(\/.*)$/.exec(data);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]!);
  } catch {
    return null;
  }
}
