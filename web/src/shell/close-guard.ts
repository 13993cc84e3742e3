// Before a window closes (or the app quits) the host asks the page. Registered guards
// name what would be lost ("2 unsaved notes"); with none the page allows at once, else it
// refuses, asks in-page, and closes (or quits) with force when the user confirms.
import type { CloseRequestedPayload } from "../host/events";
import { errorText, hasHost, invoke, listen } from "../host/ipc";
import { registerCommand } from "../bus/registry";
import { confirm } from "./dialogs";

type Guard = () => string | null;
const guards = new Set<Guard>();

export function registerCloseGuard(guard: Guard): () => void {
  guards.add(guard);
  return () => guards.delete(guard);
}

export function closeReasons(): string[] {
  const out: string[] = [];
  for (const g of guards) {
    try {
      const r = g();
      if (r) out.push(r);
    } catch (e) {
      console.error("close guard failed", e);
    }
  }
  return out;
}

let asking = false;

export async function handleCloseRequest(req: CloseRequestedPayload): Promise<void> {
  const reasons = closeReasons();
  const allow = reasons.length === 0;
  try {
    await invoke("host_window_close_reply", { requestId: req.request_id, allow });
  } catch (e) {
    console.error(`[close] reply failed: ${errorText(e)}`);
    return;
  }
  if (allow || asking) return;
  asking = true;
  try {
    const quitting = req.reason === "quit";
    const ok = await confirm({
      title: quitting ? "Quit Tessaryn?" : "Close this window?",
      body: `${reasons.join(", ")} will be lost.`,
      confirmLabel: quitting ? "Quit" : "Close",
      destructive: true,
    });
    if (!ok) return;
    if (quitting) await invoke("host_process_exit", { force: true });
    else await invoke("host_window_close", { force: true });
  } catch (e) {
    console.error(`[close] closing failed: ${errorText(e)}`);
  } finally {
    asking = false;
  }
}

// Quitting asks every window's page first, this one included; a refusal cancels it.
export function quitApp(): Promise<null> {
  return invoke("host_process_exit", {});
}

export function installCloseGuard(): () => void {
  const stopAction = registerCommand({
    id: "app:quit",
    title: "Quit Tessaryn",
    description: "Close every window and end the application",
    tier: 1,
    shortcut: "Ctrl+Q",
    section: "Window",
    available: () => hasHost() || "Not available outside the desktop application",
    handler: async () => {
      await quitApp();
    },
  });
  const stopListening = listen("host:close-requested", (req) => {
    void handleCloseRequest(req);
  });
  return () => {
    stopAction();
    stopListening();
  };
}
