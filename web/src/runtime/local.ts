// The local agent runtime as this window uses it: which port a chat's runtime listens
// on, making sure it answers there (started through the installer when it does not,
// one attempt per port shared by every chat), the credentials a run carries, and the
// run request handed to `tzagent_run_request`.
import { signal } from "@preact/signals";

import { type CredentialKind, onCredentialsChanged } from "../host/credential-changes";
import { errorText, invoke, listen } from "../host/ipc";
import { getJson, getString, KEYS, osTarget } from "../store/keys";
import { composeRunRequest, isProductProvider, type RunRequest, runtimePort, type SessionInfo, workingDirectory } from "./compose";
import { PROBE_TIMEOUT_MS, RuntimeEnsurer, RuntimeStartError } from "./ensure";
import { probeHealth } from "./health";
import { healthUrl, startCommand } from "./names";
import { installedCheckScript, runsAgainstLocalPlatform, startScript } from "./scripts";

// The gateway port as last read (null until read); runs of gateway chats use it.
export const gatewayPort = signal<number | null>(null);

export async function refreshGatewayPort(): Promise<number | null> {
  try {
    gatewayPort.value = await invoke("gateway_get_port", {});
  } catch {
    gatewayPort.value = null;
  }
  return gatewayPort.value;
}

function withTarget<T extends object>(args: T): T & { targetOs?: string; target_os?: string } {
  const target = osTarget();
  return target ? { ...args, targetOs: target, target_os: target } : args;
}

const ensurer = new RuntimeEnsurer({
  probe: (url, timeoutMs) => probeHealth(url, timeoutMs),
  checkInstalled: () => invoke("installer_check_command", withTarget({ command: installedCheckScript() })),
  runScript: (script) => invoke("installer_run_install", withTarget({ command: script })),
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  emit: (name, detail) => window.dispatchEvent(new CustomEvent(name, { detail })),
});

// The access token and the gateway key live in the secret store, whose look-ups are slow
// (D-Bus): the last values read are kept and a run uses them without waiting. They are
// dropped when the key changes ("gateway:key-changed") or this app changes them (any
// window), and read again behind each run that used them, so a change made elsewhere
// reaches the next run.
interface Cached<T> {
  value: Promise<T> | null;
  read: () => Promise<T>;
}
const tokenCache: Cached<string | null> = {
  value: null,
  read: () => invoke("auth_get_tokens", {}).then((t) => t?.access_token ?? null),
};
const keyCache: Cached<string | null> = { value: null, read: () => invoke("gateway_get_key", {}) };

function lookUp<T>(c: Cached<T>, fallback: T): Promise<T> {
  if (c.value) return c.value;
  // A failed look-up answers the fallback and is not kept.
  const p: Promise<T> = c.read().catch(() => {
    if (c.value === p) c.value = null;
    return fallback;
  });
  c.value = p;
  return p;
}
// Reads again in the background; the kept value answers until the new one is in (and
// stays dropped if it was dropped meanwhile).
function revalidate<T>(c: Cached<T>): void {
  const before = c.value;
  const p = c.read();
  p.then(
    () => {
      if (before !== null && c.value === before) c.value = p;
    },
    () => {},
  );
}
function dropCached(kinds: readonly CredentialKind[]): void {
  if (kinds.includes("tokens")) tokenCache.value = null;
  if (kinds.includes("gateway-key")) keyCache.value = null;
  if (kinds.includes("gateway-port")) gatewayPort.value = null;
}
listen("gateway:key-changed", () => dropCached(["gateway-key"]));
onCredentialsChanged(dropCached);

function sessionInfo(): SessionInfo | null {
  const ctx = getJson<{ user?: Record<string, unknown> | null; organization?: Record<string, unknown> | null } | null>(KEYS.userContext, null);
  if (!ctx || typeof ctx !== "object") return null;
  const u = ctx.user ?? {};
  const o = ctx.organization ?? {};
  const str = (v: unknown) => (typeof v === "string" ? v : typeof v === "number" ? String(v) : null);
  return {
    user_id: str(u.id),
    first_name: str(u.first_name),
    last_name: str(u.last_name),
    name: str(u.name),
    email: str(u.email),
    organization_id: str(o.id),
    organization_name: str(o.name),
  };
}

// A chat's settings as a run needs them.
export interface RunChat {
  id: string;
  provider: string;
  model: string;
  agentId: string;
  reasoningEffort: string;
  systemPrompt: string;
  workdir: string;
  sessionId: string | null;
  // Where the runtime's bearer key comes from: the gateway key, none, or a key typed for
  // this chat (`customKey`).
  keySource: "gateway" | "none" | "custom";
  customKey: string | null;
}

// What a run needs once the runtime answers.
export interface PreparedRun {
  port: number;
  portKnown: number | null;
  accessToken: string | null;
  agentKey: string | null;
}

// Makes sure the chat's runtime answers and reads what the run carries, all at once.
// `onStarting` runs when the runtime has to be started first (the chat says so). Throws
// a RuntimeStartError naming the start command when the runtime cannot be made to answer.
export async function prepareRun(chat: RunChat, onStarting: (port: number) => void): Promise<PreparedRun> {
  const hadToken = tokenCache.value !== null;
  const hadKey = keyCache.value !== null;
  const usesGatewayKey = chat.keySource !== "none" && chat.keySource !== "custom";
  const inputs = Promise.all([
    lookUp(tokenCache, null),
    chat.keySource === "none" ? null : chat.keySource === "custom" ? chat.customKey : lookUp(keyCache, null),
  ]);
  let portKnown = gatewayPort.value;
  let port = runtimePort(chat.provider, { kept: portKnown, stored: portKnown });
  // The gateway's port may have changed in Settings or in its own file: it is read afresh,
  // while the port last read is probed meanwhile (the usual case: it did not change).
  let probed: Promise<boolean> | null = null;
  if (!isProductProvider(chat.provider)) {
    const fresh = refreshGatewayPort();
    if (portKnown !== null && !ensurer.inFlight(port)) probed = probeHealth(healthUrl(port), PROBE_TIMEOUT_MS);
    portKnown = await fresh;
    const freshPort = runtimePort(chat.provider, { kept: portKnown, stored: portKnown });
    if (freshPort !== port) probed = null;
    port = freshPort;
  }
  try {
    const script = startScript({
      port,
      workdir: workingDirectory(chat.workdir, getString(KEYS.activeVault), getString(KEYS.vaultsList)),
      localPlatform: runsAgainstLocalPlatform(window.location.origin, getString(KEYS.apiUrl)),
    });
    // A healthy answer to the early probe is enough; otherwise (or when another chat is
    // already starting the runtime) the shared attempt decides.
    if (!(probed && !ensurer.inFlight(port) && (await probed))) {
      await ensurer.ensure(port, script, () => onStarting(port));
    }
  } catch (e) {
    if (e instanceof RuntimeStartError) throw e;
    throw new RuntimeStartError(errorText(e), startCommand(port));
  }
  const [accessToken, agentKey] = await inputs;
  // Values taken from the cache are read again for the next run.
  if (hadToken) revalidate(tokenCache);
  if (hadKey && usesGatewayKey) revalidate(keyCache);
  return { port, portKnown, accessToken, agentKey };
}

// The run request for one message of a chat; `uiContext` is the interface's state as the
// agent should see it.
export function runRequest(chat: RunChat, message: { text: string; tempId: string }, prepared: PreparedRun, uiContext: unknown): RunRequest {
  return composeRunRequest({
    chat: {
      id: chat.id,
      provider: chat.provider,
      model: chat.model || undefined,
      agentId: chat.agentId || null,
      reasoningEffort: chat.reasoningEffort || null,
      systemPrompt: chat.systemPrompt || null,
      workdir: chat.workdir || null,
      sessionId: chat.sessionId,
      agentApiKey: prepared.agentKey,
    },
    message: { text: message.text, id: null, tempId: message.tempId },
    accessToken: prepared.accessToken,
    apiUrl: getString(KEYS.apiUrl),
    session: sessionInfo(),
    uiContext,
    osTarget: osTarget(),
    activeVault: getString(KEYS.activeVault),
    vaultsList: getString(KEYS.vaultsList),
    gatewayPort: { kept: prepared.portKnown, stored: prepared.portKnown },
    now: new Date(),
  });
}
