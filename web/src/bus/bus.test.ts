import { z } from "zod";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BusError, catalog, registerCommand, registerStateContributor, resetRegistryForTests } from "./registry";
import { answerBridgeRequest, desktopControl, installBusBridge } from "./bridge-answerer";
import type { HostEvent, TessarynIpc } from "../host/ipc";

z.config({ jitless: true });

let formOpen = false;
beforeEach(() => {
  resetRegistryForTests();
  formOpen = false;
  registerCommand({
    id: "form:set_field",
    description: "Set a field",
    tier: 1,
    surface: "form",
    available: () => (formOpen ? true : "No record form is open"),
    payload: z.object({ field: z.string().min(1), value: z.union([z.string(), z.number(), z.null()]) }),
    examples: [{ field: "first_name", value: "Ada" }],
    handler: (p, ctx) => ({ echoed: p, source: ctx.source, target: ctx.target, timeoutMs: ctx.timeoutMs }),
  });
  registerCommand({
    id: "data:mutate_record",
    description: "restricted",
    tier: 3,
    surface: "internal",
    handler: () => "ran",
  });
  registerCommand({ id: "desktop:execute", description: "run", tier: 1, handler: (p) => p });
  registerCommand({ id: "auth:logout", describe: false, handler: () => ({ signed_in: false }) });
  registerCommand({ id: "slow:wait", tier: 0, description: "never ends", handler: () => new Promise(() => {}) });
  registerCommand({
    id: "boom:throw",
    tier: 0,
    description: "throws",
    handler: () => {
      throw new Error("kaput");
    },
  });
  registerCommand({
    id: "teapot:brew",
    tier: 0,
    description: "refuses",
    handler: () => {
      throw new BusError(418, "I'm a teapot");
    },
  });
});

const exec = (domain: unknown, action: unknown, payload?: unknown, extra: Record<string, unknown> = {}) =>
  answerBridgeRequest({ request_id: "r1", kind: "execute", domain: domain as string, action: action as string, payload, ...extra });

describe("bridge request outcomes", () => {
  it.each([
    ["blank domain", () => exec("  ", "x"), 400, "domain and action are required"],
    ["missing action", () => exec("form", undefined), 400, "domain and action are required"],
    ["tier 3", () => exec("data", "mutate_record", {}), 403, "Command 'data:mutate_record' is Tier 3 (restricted) and cannot be executed via the agent UI control bridge."],
    ["deleteRecord", () => exec("desktop", "execute", { commandId: "deleteRecord" }), 403, "Desktop action 'deleteRecord' is restricted on the agent UI control bridge."],
    ["delete_record", () => exec(" desktop ", "execute ", { commandId: "delete_record" }), 403, "Desktop action 'delete_record' is restricted on the agent UI control bridge."],
    ["no handler", () => exec("phone", "dial", {}), 404, "No handler registered for 'phone:dial'. Call GET /v1/commands to inspect available commands."],
    ["unknown kind", () => answerBridgeRequest({ request_id: "r1", kind: "poke" }), 400, "Unknown bridge request kind: 'poke'"],
    ["exception", () => exec("boom", "throw"), 500, "kaput"],
    ["handler's own status", () => exec("teapot", "brew"), 418, "I'm a teapot"],
    ["unavailable", () => exec("form", "set_field", { field: "a", value: "b" }), 409, "No record form is open"],
    ["time-out", () => exec("slow", "wait", {}, { timeout_ms: 20 }), 504, "Command 'slow:wait' did not finish within 20 ms"],
  ])("%s", async (_name, run, status, error) => {
    expect(await run()).toEqual({ requestId: "r1", ok: false, statusCode: status, error });
  });

  it("rejects a bad payload with 400 naming the field, before the handler runs", async () => {
    formOpen = true;
    const r = await exec("form", "set_field", { field: "", value: true });
    expect(r?.statusCode).toBe(400);
    expect(r?.error).toMatch(/^Invalid payload for 'form:set_field': field 'field'/);
    const r2 = await exec("form", "set_field", { field: "x", value: { nested: 1 } });
    expect(r2?.error).toMatch(/field 'value'/);
  });

  it("runs a command with the request's source, our target and its time-out", async () => {
    formOpen = true;
    expect(await exec("form", "set_field", { field: "email", value: "a@b.c" }, { source: "agent-7", timeout_ms: 3000 })).toEqual({
      requestId: "r1",
      ok: true,
      statusCode: 200,
      data: { echoed: { field: "email", value: "a@b.c" }, source: "agent-7", target: "tessaryn-desktop", timeoutMs: 3000 },
    });
    const d = await exec("form", "set_field", { field: "n", value: 1 });
    expect(d?.data).toMatchObject({ source: "tzagent-ui-bridge", timeoutMs: 10000 });
  });

  it("runs commands without descriptors, and answers null data for handlers without a result", async () => {
    expect(await exec("auth", "logout", {})).toMatchObject({ ok: true, statusCode: 200, data: { signed_in: false } });
    registerCommand({ id: "x:void", describe: false, handler: () => undefined });
    expect(await exec("x", "void")).toEqual({ requestId: "r1", ok: true, statusCode: 200, data: null });
  });

  it("ignores requests without a request id", async () => {
    expect(await answerBridgeRequest({ kind: "catalog" })).toBeNull();
    expect(await answerBridgeRequest({ request_id: "", kind: "catalog" })).toBeNull();
    expect(await answerBridgeRequest(null)).toBeNull();
  });

  it("answers state with a copy of every contributor's part", async () => {
    const live = { route: "/records" };
    registerStateContributor("route", () => live.route);
    registerStateContributor("broken", () => {
      throw new Error("no");
    });
    const r = await answerBridgeRequest({ request_id: "s", kind: "state" });
    expect(r).toEqual({ requestId: "s", ok: true, statusCode: 200, data: { route: "/records", broken: { error: "no" } } });
  });
});

describe("catalog", () => {
  it("lists described, available commands unless asked for all", async () => {
    const ids = (await answerBridgeRequest({ request_id: "c", kind: "catalog" }))?.data as { commands: { id: string }[] };
    expect(ids.commands.map((c) => c.id)).toEqual(["boom:throw", "data:mutate_record", "desktop:execute", "slow:wait", "teapot:brew"]);
    const all = catalog(true).map((c) => c.id);
    expect(all).toContain("form:set_field");
    expect(all).not.toContain("auth:logout");
    formOpen = true;
    expect(catalog().map((c) => c.id)).toContain("form:set_field");
  });

  it("describes a command with its JSON Schema and examples", () => {
    formOpen = true;
    const d = catalog().find((c) => c.id === "form:set_field");
    expect(d).toMatchObject({
      id: "form:set_field",
      domain: "form",
      action: "set_field",
      description: "Set a field",
      tier: 1,
      surface: "form",
      available: true,
      examples: [{ field: "first_name", value: "Ada" }],
    });
    expect(d?.payloadSchema).toMatchObject({ type: "object", required: ["field", "value"] });
    expect((d?.payloadSchema.properties as Record<string, unknown>).field).toMatchObject({ type: "string", minLength: 1 });
  });
});

describe("page control object and the event listener", () => {
  afterEach(() => {
    delete window.__TESSARYN_IPC__;
  });

  it("answers the same as the bridge", async () => {
    expect(desktopControl.getCatalog().commands.map((c) => c.id)).toEqual(catalog().map((c) => c.id));
    expect(await desktopControl.execute("data", "mutate_record")).toMatchObject({ ok: false, status: 403 });
    expect(await desktopControl.execute("auth", "logout")).toEqual({ ok: true, status: 200, data: { signed_in: false } });
  });

  it("replies through command_bus_reply, and not at all without a request id", async () => {
    const calls: unknown[] = [];
    let handler: ((e: HostEvent) => unknown) | undefined;
    const ipc: TessarynIpc = {
      label: "main",
      invoke: (cmd, args) => {
        calls.push([cmd, args]);
        return Promise.resolve(true);
      },
      listen: (_e, h) => {
        handler = h;
        return () => {};
      },
    };
    window.__TESSARYN_IPC__ = ipc;
    installBusBridge();
    expect(window.__TESSARYN_DESKTOP_CONTROL__).toBe(desktopControl);
    handler?.({ event: "desktop-command-bus-request", payload: { kind: "catalog" } });
    handler?.({ event: "desktop-command-bus-request", payload: { request_id: "q", kind: "nope" } });
    await vi.waitFor(() => expect(calls.length).toBe(1));
    expect(calls[0]).toEqual(["command_bus_reply", { requestId: "q", ok: false, statusCode: 400, error: "Unknown bridge request kind: 'nope'" }]);
  });
});
