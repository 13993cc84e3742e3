// Registers the terminal screen, its commands, its state key and its close guard.
// The emulator and everything heavy load with the screen's chunk.
import { SquareTerminal } from "lucide-preact";
import { z } from "zod";

import { BusError, registerCommand, registerStateContributor } from "../../bus/registry";
import { registerCloseGuard } from "../../shell/close-guard";
import { confirm } from "../../shell/dialogs";
import { currentRoute, navigate, openInNewWindow, routePath } from "../../shell/navigation";
import { registerScreen } from "../../shell/screens";
import { activeSessionId, liveCount, tabs, terminalsSnapshot } from "./state";
import type { PaneCommand } from "./manager";

const loadManager = () => import("./manager").then((m) => m.terminalManager());

registerScreen({
  id: "terminal",
  route: "/terminal",
  title: "Terminal",
  icon: SquareTerminal,
  order: 30,
  load: () => import("./index"),
});

registerStateContributor("terminals", terminalsSnapshot);

registerCloseGuard(() => {
  const n = liveCount.value;
  return n === 0 ? null : `${n} running terminal${n === 1 ? "" : "s"}`;
});

registerCommand({
  id: "terminal:new",
  title: "New terminal",
  description: "Start a shell in the active vault, else the home folder",
  tier: 1,
  shortcut: "Ctrl+Shift+T",
  section: "Terminal",
  handler: async () => {
    navigate("/terminal");
    const manager = await loadManager();
    await manager.createSession();
  },
});

registerCommand({
  id: "terminal:new_window",
  title: "New terminal window",
  description: "Open a terminal in a window of its own; its sessions end with the window",
  tier: 1,
  section: "Terminal",
  handler: async () => {
    await openInNewWindow("/terminal");
  },
});

registerCommand({
  id: "terminal:kill_all",
  title: "End all terminals in this window",
  description: "Stop every shell of this window, after asking",
  tier: 2,
  section: "Terminal",
  available: () => liveCount.value > 0 || "No terminal is running in this window",
  handler: async () => {
    const n = liveCount.value;
    const ok = await confirm({
      title: `End ${n} terminal${n === 1 ? "" : "s"} in this window?`,
      body: "Programs running in them are stopped.",
      confirmLabel: "End sessions",
      destructive: true,
    });
    if (ok) await (await loadManager()).killAll(false);
  },
});

registerCommand({
  id: "terminal:kill_all_windows",
  title: "End all terminals in every window",
  description: "Stop every shell of every window, after asking",
  tier: 2,
  section: "Terminal",
  handler: async () => {
    const ok = await confirm({
      title: "End every terminal in every window?",
      body: "Programs running in them are stopped.",
      confirmLabel: "End sessions",
      destructive: true,
    });
    if (ok) await (await loadManager()).killAll(true);
  },
});

// Agents read what a terminal shows: its visible rows as text and the cursor.
registerCommand({
  id: "terminal:read_screen",
  title: "Read a terminal's screen",
  description:
    "Read what a terminal session of this window shows: its visible rows as text (top to bottom, trailing spaces and trailing blank rows left out) and the cursor position (0-based, from the top visible row). Without session_id, the active session.",
  tier: 0,
  payload: z.object({ session_id: z.string().trim().min(1).optional().describe("Session id, e.g. session-0") }),
  examples: [{}, { session_id: "session-0" }],
  handler: async ({ session_id }) => {
    const id = session_id ?? activeSessionId.value;
    if (!id) throw new BusError(404, "No terminal session is open in this window");
    const screen = tabs.value.some((t) => t.sessionId === id) ? (await loadManager()).readScreen(id) : null;
    if (!screen) throw new BusError(404, `Session ${id} not found`);
    return { session_id: id, lines: screen.lines, cursor: screen.cursor };
  },
});

// The pane's own keys as commands, for the palette and the bus: they act on this window's
// active session while the Terminal screen is shown.
const onTerminalTab = (): true | string => {
  const path = routePath(currentRoute.value);
  if (path !== "/terminal" && !path.startsWith("/terminal/")) return "The Terminal screen is not shown";
  return activeSessionId.value !== null || "No terminal session is open in this window";
};

// The screen's pane handler once the screen has mounted it, or null after `timeoutMs`.
async function paneHandlerWithin(timeoutMs: number) {
  const manager = await loadManager();
  const until = Date.now() + timeoutMs;
  while (!manager.paneHandler && Date.now() < until) {
    await new Promise((resolve) => requestAnimationFrame(resolve));
  }
  return manager.paneHandler ? { manager, handler: manager.paneHandler } : null;
}

async function paneCommand(command: PaneCommand, timeoutMs: number): Promise<{ session_id: string }> {
  const id = activeSessionId.value;
  if (!id) throw new BusError(409, "No terminal session is open in this window");
  const pane = await paneHandlerWithin(Math.max(500, Math.min(5000, timeoutMs - 500)));
  const view = pane?.manager.views.get(id);
  if (!pane || !view) throw new BusError(503, "The Terminal screen did not open in time");
  pane.handler(view, command);
  return { session_id: activeSessionId.value ?? id };
}

for (const [id, command, title, description, shortcut] of [
  ["terminal:find", "find", "Find in terminal", "Search the active terminal's output", "Ctrl+Shift+F"],
  ["terminal:close_tab", "close-session", "Close terminal tab", "End the active terminal's shell and close its tab", "Ctrl+Shift+W"],
  ["terminal:next_tab", "next-session", "Next terminal tab", "Show the next terminal session of this window", "Ctrl+Shift+PageDown"],
  ["terminal:previous_tab", "previous-session", "Previous terminal tab", "Show the previous terminal session of this window", "Ctrl+Shift+PageUp"],
] as const) {
  registerCommand({
    id,
    title,
    description,
    // Closing a tab stops the programs running in it.
    tier: command === "close-session" ? 2 : 1,
    shortcut,
    section: "Terminal",
    available: onTerminalTab,
    payload: z.object({}),
    handler: (_payload, ctx) => paneCommand(command, ctx.timeoutMs),
  });
}
