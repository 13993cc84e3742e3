// Global shortcuts: each palette command's `shortcut` ("Ctrl+K", "Ctrl+Shift+E") runs it. While a
// terminal has focus only Ctrl+Shift chords are taken; every other key goes to the shell.
// From anywhere, a terminal included: F6 / Shift+F6 move between the window's areas and
// Ctrl+Shift+P opens the command palette.
import { commands, isAvailable } from "../bus/registry";
import { guardFocus } from "../ui";
import { focusNextArea, trackAreaFocus } from "./areas";
import { cancelTopDialog, dialogs } from "./dialogs";
import { panels, setPanel } from "./panels";
import { runCommand } from "./Palette";

export function chordOf(e: KeyboardEvent): string {
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  if (e.metaKey) parts.push("Meta");
  let key = e.key;
  if (key.length === 1) key = key.toUpperCase();
  if (["Control", "Alt", "Shift", "Meta"].includes(key)) return "";
  parts.push(key);
  return parts.join("+");
}

export function normaliseChord(chord: string): string {
  const parts = chord.split("+").map((p) => p.trim());
  const key = parts.pop() ?? "";
  const order = ["Ctrl", "Alt", "Shift", "Meta"];
  const mods = order.filter((m) => parts.some((p) => p.toLowerCase() === m.toLowerCase()));
  return [...mods, key.length === 1 ? key.toUpperCase() : key].join("+");
}

export type WindowKeyAction = "next-area" | "previous-area" | "palette";

// The keys the window keeps for itself wherever focus is.
export function windowKeyAction(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey">): WindowKeyAction | null {
  if (e.altKey || e.metaKey) return null;
  if (e.key === "F6" && !e.ctrlKey) return e.shiftKey ? "previous-area" : "next-area";
  if (e.ctrlKey && e.shiftKey && e.key.toLowerCase() === "p") return "palette";
  return null;
}

export function startKeyboard(): void {
  trackAreaFocus();
  guardFocus();
  // In the capture phase, so that no screen (nor the terminal) keeps these keys.
  window.addEventListener(
    "keydown",
    (e) => {
      const action = windowKeyAction(e);
      if (!action) return;
      e.preventDefault();
      e.stopPropagation();
      // Inside a dialog or the palette focus stays there.
      if (dialogs.value.length > 0 || panels.command_palette.value) return;
      if (action === "palette") setPanel("command_palette", true);
      else focusNextArea(action === "previous-area");
    },
    true,
  );
  window.addEventListener("keydown", (e) => {
    if (e.defaultPrevented) return;
    if (e.key === "Escape") {
      if (dialogs.value.length > 0 && cancelTopDialog()) {
        e.preventDefault();
        return;
      }
      if (panels.command_palette.value) {
        setPanel("command_palette", false);
        e.preventDefault();
      }
      return;
    }
    if (!e.ctrlKey && !e.altKey && !e.metaKey && !/^F\d+$/.test(e.key)) return;
    if (dialogs.value.length > 0) return;
    const inTerminal = e.target instanceof Element && e.target.closest(".xterm, [data-terminal]") !== null;
    if (inTerminal && !(e.ctrlKey && e.shiftKey)) return;
    const chord = chordOf(e);
    if (!chord) return;
    // Several commands may share a chord on different screens (Ctrl+Shift+F finds in the
    // terminal, searches the vault elsewhere): the first that can run now takes it.
    const command = commands.value.find((c) => c.shortcut && normaliseChord(c.shortcut) === chord && isAvailable(c));
    if (!command) return;
    e.preventDefault();
    void runCommand(command);
  });
}
