// The run request the chat hands to `tzagent_run_request`: where the runtime listens, the
// platform API address, the working directory, the headers and the body. Pure: every
// input (storage values, the session, the clock) is passed in.
import {
  DEFAULT_MODEL,
  DEFAULT_RUNTIME_PORT,
  DEFAULT_SYNC_URL,
  DEVICE_PID,
  PRODUCT_PROVIDER,
  RUNTIME_COMMAND,
  RUNTIME_FORMER_NAME,
  runsUrl,
} from "./names";

export interface ChatRunSettings {
  id: string;
  provider?: string | null;
  model?: unknown;
  agentId?: string | null;
  reasoningEffort?: string | null;
  systemPrompt?: string | null;
  workdir?: string | null;
  sessionId?: string | null;
  runId?: string | null;
  // Bearer key for the runtime; the chat defaults it to the gateway key.
  agentApiKey?: string | null;
}

// The signed-in user as `auth:set_session` stored it (any field may be missing).
export interface SessionInfo {
  user_id?: string | null;
  first_name?: string | null;
  last_name?: string | null;
  name?: string | null;
  email?: string | null;
  organization_id?: string | null;
  organization_name?: string | null;
}

export interface RunRequestInput {
  chat: ChatRunSettings;
  message: { text: string; id?: string | null; tempId: string };
  accessToken: string | null;
  apiUrl: string | null;
  session: SessionInfo | null;
  uiContext: unknown;
  osTarget: string | null;
  activeVault: string | null;
  vaultsList: string | null;
  gatewayPort: { kept: number | null; stored: number | null };
  now: Date;
}

export interface RunRequest {
  chat_id: string;
  run_id: string;
  url: string;
  headers: Record<string, string>;
  body: Record<string, unknown>;
  actualSessionId: string;
  access_token: string | null;
  syncUrl: string;
  device_pid: number;
}

const lower = (v: string | null | undefined) => (v ?? "").trim().toLowerCase();

// The product's own provider: none given, the product's name or the runtime's.
export function isProductProvider(provider: string | null | undefined): boolean {
  const p = lower(provider);
  return p === "" || p === PRODUCT_PROVIDER || p === RUNTIME_COMMAND;
}

// The runtime itself under its current or former name (the product's own provider too).
export function isRuntimeProvider(provider: string | null | undefined): boolean {
  return isProductProvider(provider) || lower(provider) === RUNTIME_FORMER_NAME;
}

const validPort = (p: number | null | undefined): p is number =>
  typeof p === "number" && Number.isInteger(p) && p > 0 && p <= 65535;

export function runtimePort(provider: string | null | undefined, gatewayPort: RunRequestInput["gatewayPort"]): number {
  if (isProductProvider(provider)) return DEFAULT_RUNTIME_PORT;
  if (validPort(gatewayPort.kept)) return gatewayPort.kept;
  if (validPort(gatewayPort.stored)) return gatewayPort.stored;
  return DEFAULT_RUNTIME_PORT;
}

// The platform API address with "/v1" appended once; the local platform server by default.
export function syncUrl(apiUrl: string | null | undefined): string {
  const base = (apiUrl ?? "").trim().replace(/\/+$/, "");
  if (base === "") return DEFAULT_SYNC_URL;
  return base.endsWith("/v1") ? base : `${base}/v1`;
}

export function isCloudVault(path: string): boolean {
  return path.startsWith("cloud://") || path.startsWith("vaul_");
}

function vaultPath(entry: unknown): string | null {
  if (typeof entry === "string") return entry;
  if (entry && typeof entry === "object") {
    const e = entry as Record<string, unknown>;
    for (const key of ["path", "vaultPath", "id"]) if (typeof e[key] === "string") return e[key];
  }
  return null;
}

// The chat's own directory; else the active vault unless it is a cloud one; else the
// first local vault of the list; else none.
export function workingDirectory(
  chatWorkdir: string | null | undefined,
  activeVault: string | null,
  vaultsList: string | null,
): string | null {
  if (chatWorkdir && chatWorkdir.trim() !== "") return chatWorkdir;
  const active = (activeVault ?? "").trim();
  if (active !== "" && !isCloudVault(active)) return active;
  let list: unknown;
  try {
    list = JSON.parse(vaultsList ?? "null");
  } catch {
    return null;
  }
  if (!Array.isArray(list)) return null;
  for (const entry of list) {
    const path = vaultPath(entry)?.trim();
    if (path && !isCloudVault(path)) return path;
  }
  return null;
}

export function effectiveModel(model: unknown): string {
  if (typeof model !== "string" || model.trim() === "") return DEFAULT_MODEL;
  if (model === "orchestrator" || model.startsWith("aia_")) return DEFAULT_MODEL;
  return model;
}

function userName(session: SessionInfo | null): string {
  const joined = [session?.first_name, session?.last_name]
    .filter((s): s is string => typeof s === "string" && s.trim() !== "")
    .join(" ");
  return joined || (typeof session?.name === "string" ? session.name : "");
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

// The header that repeats the session id under the runtime's former name.
export const FORMER_SESSION_HEADER = `X-${RUNTIME_FORMER_NAME.split("-")
  .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
  .join("-")}-Session-Id`;

export function composeRunRequest(input: RunRequestInput): RunRequest {
  const { chat, message, session, now } = input;
  const port = runtimePort(chat.provider, input.gatewayPort);
  const sync = syncUrl(input.apiUrl);
  const workdir = workingDirectory(chat.workdir, input.activeVault, input.vaultsList);
  const runId = chat.runId && chat.runId.trim() !== "" ? chat.runId : `run_${now.getTime()}`;
  const ownSession = chat.sessionId && chat.sessionId.trim() !== "" ? chat.sessionId : null;
  const sessionId = ownSession ?? chat.id;
  const token = input.accessToken ?? "";
  const agentKey = (chat.agentApiKey ?? "").trim();
  const model = chat.model;
  const agentId =
    chat.agentId && chat.agentId.trim() !== ""
      ? chat.agentId
      : typeof model === "string" && model.startsWith("aia_")
        ? model
        : null;

  const headers: Record<string, string> = {
    "Content-Type": "application/json",
    Authorization: `Bearer ${agentKey}`,
    "X-Tessaryn-Token": token,
    "X-Tessaryn-Api-Url": sync,
  };
  if (isRuntimeProvider(chat.provider) && ownSession) {
    headers["X-TZAgent-Session-Id"] = ownSession;
    headers[FORMER_SESSION_HEADER] = ownSession;
  }

  const body: Record<string, unknown> = {
    chat_id: chat.id,
    run_id: runId,
    input: message.text,
    user_message_id: message.id && message.id !== "" ? message.id : message.tempId,
    model: effectiveModel(model),
    reasoning_effort: chat.reasoningEffort ?? null,
    profile: agentId,
    agent_id: agentId,
    session_id: sessionId,
    instructions: chat.systemPrompt ?? null,
    workdir,
    workspace_dir: workdir,
    tessaryn_token: token,
    tessaryn_base_url: sync,
    user_context: {
      access_token: token,
      sync_url: sync,
      user_id: str(session?.user_id),
      user_name: userName(session),
      user_email: str(session?.email),
      organization_id: str(session?.organization_id),
      organization_name: str(session?.organization_name),
      timestamp: now.toISOString(),
      ui_context: input.uiContext ?? null,
      workspace_dir: workdir,
      os_target: input.osTarget,
    },
  };

  return {
    chat_id: chat.id,
    run_id: runId,
    url: runsUrl(port),
    headers,
    body,
    actualSessionId: sessionId,
    access_token: input.accessToken,
    syncUrl: sync,
    device_pid: DEVICE_PID,
  };
}
