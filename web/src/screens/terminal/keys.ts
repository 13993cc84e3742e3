// What a key press inside a terminal does. Every key goes to the shell (readline and
// full-screen programs need Ctrl+K, Ctrl+P, Ctrl+W, Ctrl+S...), except Ctrl+Shift
// chords, which belong to the terminal pane and the interface, the zoom keys, and F6 /
// Shift+F6, which move focus to the window's other areas.

export type TerminalKeyAction =
  | "shell"
  | "app" // not for the shell: let the interface's own shortcuts see it
  | "copy"
  | "paste"
  | "find"
  | "new-session"
  | "close-session"
  | "next-session"
  | "previous-session"
  | "zoom-in"
  | "zoom-out"
  | "zoom-reset";

export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

export function terminalKeyAction(e: KeyLike): TerminalKeyAction {
  if (e.metaKey) return "app";
  // F6 / Shift+F6 move between the window's areas: the way out of a terminal.
  if (e.key === "F6" && !e.ctrlKey && !e.altKey) return "app";
  if (e.ctrlKey && !e.altKey) {
    // Zoom as a desktop terminal does it; Ctrl+plus is Ctrl+Shift+= on most layouts.
    if (e.key === "+" || e.key === "=" || e.code === "NumpadAdd") return "zoom-in";
    if ((e.key === "-" || e.key === "_" || e.code === "NumpadSubtract") && !e.shiftKey) return "zoom-out";
    if ((e.key === "0" || e.code === "Numpad0") && !e.shiftKey) return "zoom-reset";
  }
  if (!(e.ctrlKey && e.shiftKey) || e.altKey) return "shell";
  switch (e.key.toLowerCase()) {
    case "c":
      return "copy";
    case "v":
      return "paste";
    case "f":
      return "find";
    case "t":
      return "new-session";
    case "w":
      return "close-session";
    case "pagedown":
      return "next-session";
    case "pageup":
      return "previous-session";
    default:
      return "app";
  }
}

export const MIN_FONT_SIZE = 8;
export const MAX_FONT_SIZE = 32;
export const DEFAULT_FONT_SIZE = 13;

export function zoomed(size: number, action: "zoom-in" | "zoom-out" | "zoom-reset"): number {
  if (action === "zoom-reset") return DEFAULT_FONT_SIZE;
  const next = action === "zoom-in" ? size + 1 : size - 1;
  return Math.min(MAX_FONT_SIZE, Math.max(MIN_FONT_SIZE, next));
}
