// Keeps the windows in step: a change in one window (the UI-control switch) is
// announced on a BroadcastChannel that every window of our origin hears.
export type SyncMessage =
  | { type: "bus-info" }
  | { type: string; [key: string]: unknown };

type Listener = (msg: SyncMessage) => void;
const listeners = new Set<Listener>();
let channel: BroadcastChannel | null = null;

function ensure(): BroadcastChannel | null {
  if (channel || typeof BroadcastChannel === "undefined") return channel;
  channel = new BroadcastChannel("tessaryn:sync");
  channel.onmessage = (e: MessageEvent<SyncMessage>) => {
    for (const l of [...listeners]) l(e.data);
  };
  return channel;
}

// Sends to the other windows (not to this one).
export function broadcast(msg: SyncMessage): void {
  try {
    ensure()?.postMessage(msg);
  } catch (e) {
    console.error("broadcast failed", e);
  }
}

export function onBroadcast(l: Listener): () => void {
  ensure();
  listeners.add(l);
  return () => listeners.delete(l);
}
