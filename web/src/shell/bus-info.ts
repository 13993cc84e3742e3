// What this window knows of the command bus (address, port, UI control), shared by the
// status line and Settings and kept in step across windows.
import { signal } from "@preact/signals";
import type { CommandBusInfo } from "../host/commands";
import { errorText, hasHost, invoke } from "../host/ipc";
import { broadcast, onBroadcast } from "./sync";

export const busInfo = signal<CommandBusInfo | null>(null);
export const busInfoError = signal<string | null>(null);

export async function refreshBusInfo(): Promise<void> {
  if (!hasHost()) {
    busInfoError.value = "Not running inside Tessaryn Desktop";
    return;
  }
  try {
    busInfo.value = await invoke("command_bus_get_info", {});
    busInfoError.value = null;
  } catch (e) {
    busInfoError.value = errorText(e);
  }
}

// Switches UI control; rejects with the host's text.
export async function setUiControl(enabled: boolean): Promise<void> {
  busInfo.value = await invoke("command_bus_set_enabled", { enabled });
  broadcast({ type: "bus-info" });
}

export function startBusInfo(): void {
  void refreshBusInfo();
  onBroadcast((m) => {
    if (m.type === "bus-info") void refreshBusInfo();
  });
  // The flag may also change outside this window's knowledge; look again on focus.
  window.addEventListener("focus", () => void refreshBusInfo());
}
