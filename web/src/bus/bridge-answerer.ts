// The interface's side of the command-bus bridge: each "desktop-command-bus-request"
// that carries a request id is answered with command_bus_reply, by kind (catalog, state,
// execute). window.__TESSARYN_DESKTOP_CONTROL__ offers the same three operations to
// scripts in the page.
import type { CommandBusBridgeRequest } from "../host/events";
import { errorText, invoke, listen } from "../host/ipc";
import { BusError, DEFAULT_TIMEOUT_MS, DESKTOP_TARGET, catalog, executeFromBus, snapshotState } from "./registry";

export interface BridgeReply {
  requestId: string;
  ok: boolean;
  statusCode: number;
  data?: unknown;
  error?: string;
}

export const DEFAULT_SOURCE = "tzagent-ui-bridge";

export interface Outcome {
  ok: boolean;
  status: number;
  data?: unknown;
  error?: string;
}

const fail = (status: number, error: string): Outcome => ({ ok: false, status, error });
const done = (data: unknown): Outcome => ({ ok: true, status: 200, data: data === undefined ? null : data });

export async function runExecute(
  domainIn: unknown,
  actionIn: unknown,
  payload: unknown,
  source: string,
  timeoutMs: number,
): Promise<Outcome> {
  const domain = typeof domainIn === "string" ? domainIn.trim() : "";
  const action = typeof actionIn === "string" ? actionIn.trim() : "";
  if (!domain || !action) return fail(400, "domain and action are required");
  try {
    return done(await executeFromBus(`${domain}:${action}`, payload, { source, target: DESKTOP_TARGET, timeoutMs }));
  } catch (e) {
    if (e instanceof BusError) return fail(e.status, e.message);
    return fail(500, errorText(e));
  }
}

// The answer to one bridge request, or null when it must not be answered.
export async function answerBridgeRequest(req: CommandBusBridgeRequest | null | undefined): Promise<BridgeReply | null> {
  if (!req || typeof req !== "object" || typeof req.request_id !== "string" || req.request_id === "") return null;
  const requestId = req.request_id;
  let outcome: Outcome;
  try {
    switch (req.kind) {
      case "catalog":
        outcome = done({ commands: catalog(req.include_unavailable === true) });
        break;
      case "state":
        outcome = done(snapshotState());
        break;
      case "execute": {
        const timeout =
          typeof req.timeout_ms === "number" && Number.isFinite(req.timeout_ms) && req.timeout_ms >= 0
            ? req.timeout_ms
            : DEFAULT_TIMEOUT_MS;
        const source = typeof req.source === "string" && req.source !== "" ? req.source : DEFAULT_SOURCE;
        outcome = await runExecute(req.domain, req.action, req.payload ?? {}, source, timeout);
        break;
      }
      default:
        outcome = fail(400, `Unknown bridge request kind: '${String(req.kind)}'`);
    }
  } catch (e) {
    outcome = fail(500, errorText(e));
  }
  const reply: BridgeReply = { requestId, ok: outcome.ok, statusCode: outcome.status };
  if (outcome.ok) reply.data = outcome.data;
  else reply.error = outcome.error;
  return reply;
}

export interface DesktopControl {
  getCatalog(includeUnavailable?: boolean): { commands: ReturnType<typeof catalog> };
  getState(): Record<string, unknown>;
  execute(domain: string, action: string, payload?: unknown, timeoutMs?: number): Promise<Outcome>;
}

declare global {
  interface Window {
    __TESSARYN_DESKTOP_CONTROL__?: DesktopControl;
  }
}

export const desktopControl: DesktopControl = Object.freeze({
  getCatalog: (includeUnavailable = false) => ({ commands: catalog(includeUnavailable) }),
  getState: () => snapshotState(),
  execute: (domain: string, action: string, payload: unknown = {}, timeoutMs = DEFAULT_TIMEOUT_MS) =>
    runExecute(domain, action, payload, "desktop-control", timeoutMs),
});

// Listens for bridge requests in this window and publishes the page-side control object.
export function installBusBridge(): () => void {
  Object.defineProperty(window, "__TESSARYN_DESKTOP_CONTROL__", {
    value: desktopControl,
    configurable: true,
    enumerable: false,
    writable: false,
  });
  return listen("desktop-command-bus-request", (req) => {
    void answerBridgeRequest(req).then((reply) => {
      if (!reply) return;
      invoke("command_bus_reply", { ...reply }).catch((e: unknown) =>
        console.error(`[bus] command_bus_reply failed: ${errorText(e)}`),
      );
    });
  });
}
