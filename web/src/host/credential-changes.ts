// Tells every window of the app that a sign-in token, the gateway key or the gateway port
// was changed, so copies kept to avoid slow secret-store look-ups are dropped. ipc.ts
// reports each such command this window runs; other windows hear it over a channel.
export type CredentialKind = "tokens" | "gateway-key" | "gateway-port";

const KINDS: Readonly<Record<string, readonly CredentialKind[]>> = {
  auth_set_tokens: ["tokens"],
  auth_clear_tokens: ["tokens"],
  gateway_set_key: ["gateway-key"],
  gateway_clear_key: ["gateway-key"],
  gateway_set_port: ["gateway-port"],
};

type Handler = (kinds: readonly CredentialKind[]) => void;
const handlers = new Set<Handler>();
let channel: BroadcastChannel | null | undefined;

function open(): BroadcastChannel | null {
  if (channel === undefined) {
    channel = typeof BroadcastChannel === "function" ? new BroadcastChannel("tessaryn:credentials") : null;
    channel?.addEventListener("message", (e: MessageEvent) => {
      if (Array.isArray(e.data)) notify(e.data.filter((k): k is CredentialKind => typeof k === "string"));
    });
  }
  return channel;
}

function notify(kinds: readonly CredentialKind[]): void {
  for (const h of handlers) h(kinds);
}

// The kinds a host command changes ([] for any other command).
export function credentialKinds(cmd: string): readonly CredentialKind[] {
  return KINDS[cmd] ?? [];
}

export function credentialsChanged(kinds: readonly CredentialKind[]): void {
  if (kinds.length === 0) return;
  notify(kinds);
  open()?.postMessage([...kinds]);
}

export function onCredentialsChanged(handler: Handler): () => void {
  open();
  handlers.add(handler);
  return () => handlers.delete(handler);
}
