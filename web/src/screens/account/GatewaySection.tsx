// The agent gateway's key (masked, set, clear) and port (set; clearing sets 8650),
// refreshed when any window changes the key.
import { useEffect, useState } from "preact/hooks";

import { errorText, invoke, listen } from "../../host/ipc";
import { confirm } from "../../shell/dialogs";
import { toast } from "../../shell/toast";
import { Button, ErrorState, SecretField, Spinner, TextField } from "../../ui";

const DEFAULT_PORT = 8650;

async function copy(text: string) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    await invoke("host_clipboard_write_text", { text });
  }
}

export function parsePort(text: string): number | null {
  const t = text.trim();
  if (!/^\d{1,5}$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 65535 ? n : null;
}

export default function GatewaySection() {
  const [key, setKey] = useState<string | null | undefined>(undefined);
  const [port, setPort] = useState<number | null>(null);
  const [portText, setPortText] = useState("");
  const [newKey, setNewKey] = useState("");
  const [error, setError] = useState<string | null>(null);

  const load = async () => {
    try {
      const [k, p] = await Promise.all([invoke("gateway_get_key", {}), invoke("gateway_get_port", {})]);
      setKey(k);
      setPort(p);
      setPortText(String(p));
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  useEffect(() => {
    void load();
    return listen("gateway:key-changed", () => void load());
  }, []);

  const saveKey = async () => {
    try {
      await invoke("gateway_set_key", { key: newKey.trim() });
      setNewKey("");
      toast.success("Gateway key saved");
    } catch (e) {
      toast.error(errorText(e), { command: "gateway_set_key" });
    }
  };
  const clearKey = async () => {
    if (!(await confirm({ title: "Clear the gateway key?", body: "Chats that use it send no key until a new one is set.", confirmLabel: "Clear", destructive: true }))) return;
    try {
      await invoke("gateway_clear_key", {});
      toast.success("Gateway key cleared");
    } catch (e) {
      toast.error(errorText(e), { command: "gateway_clear_key" });
    }
  };
  const savePort = async (p: number) => {
    try {
      await invoke("gateway_set_port", { port: p });
      toast.success(`Gateway port set to ${p}`);
      await load();
    } catch (e) {
      toast.error(errorText(e), { command: "gateway_set_port", args: { port: p } });
    }
  };

  if (error) return <ErrorState title="The gateway settings could not be read" error={error} onRetry={() => void load()} />;
  if (key === undefined) return <Spinner label="Reading the gateway settings" />;
  const parsed = parsePort(portText);
  return (
    <>
      {key ? (
        <SecretField label="Gateway key" value={key} onCopy={(v) => copy(v).then(() => toast.success("Key copied"), (e: unknown) => toast.error(errorText(e)))} />
      ) : (
        <p class="secondary" data-field="gateway-key">
          No gateway key is set.
        </p>
      )}
      <form
        class="settings-form inline"
        onSubmit={(e) => {
          e.preventDefault();
          if (newKey.trim()) void saveKey();
        }}
      >
        <TextField label={key ? "Replace the key" : "Gateway key"} type="password" class="input mono" value={newKey} onValue={setNewKey} />
        <Button type="submit" variant="primary" disabled={!newKey.trim()}>
          Save key
        </Button>
        <Button variant="destructive" onClick={() => void clearKey()} disabled={!key}>
          Clear key
        </Button>
      </form>
      <form
        class="settings-form inline"
        onSubmit={(e) => {
          e.preventDefault();
          if (parsed !== null) void savePort(parsed);
        }}
      >
        <TextField
          label="Gateway port"
          inputMode="numeric"
          class="input mono"
          value={portText}
          error={parsed === null ? "A port from 1 to 65535" : null}
          hint={port !== null ? `In use: ${port}` : undefined}
          onValue={setPortText}
        />
        <Button type="submit" variant="primary" disabled={parsed === null || parsed === port}>
          Save port
        </Button>
        <Button onClick={() => void savePort(DEFAULT_PORT)} disabled={port === DEFAULT_PORT}>
          Reset to {DEFAULT_PORT}
        </Button>
      </form>
    </>
  );
}
