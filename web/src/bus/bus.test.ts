import { z } from "zod";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  BusError,
  type Tier,
  catalog,
  commands,
  executeCommand,
  getCommand,
  paletteCommands,
  payloadJsonSchema,
  registerCommand,
  registerExecuteCommand,
  registerStateContributor,
  resetRegistryForTests,
} from "./registry";
import { answerBridgeRequest, desktopControl, installBusBridge } from "./bridge-answerer";
import type { HostEvent, TessarynIpc } from "../host/ipc";

z.config({ jitless: true });

let formOpen = false;
let selection = 0;
let ran: string[] = [];
beforeEach(() => {
  resetRegistryForTests();
  formOpen = false;
  selection = 0;
  ran = [];
  registerExecuteCommand();
  registerCommand({
    id: "form:set_field",
    title: "Set a field",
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
    title: "Mutate",
    description: "restricted",
    tier: 3,
    surface: "internal",
    handler: () => "ran",
  });
  registerCommand({ id: "auth:logout", title: "Sign out", description: "sign out", tier: 3, catalog: false, handler: () => ({ signed_in: false }) });
  registerCommand({ id: "slow:wait", title: "Wait", tier: 0, description: "never ends", handler: () => new Promise(() => {}) });
  registerCommand({
    id: "boom:throw",
    title: "Throw",
    tier: 0,
    description: "throws",
    handler: () => {
      throw new Error("kaput");
    },
  });
  registerCommand({
    id: "teapot:brew",
    title: "Brew",
    tier: 0,
    description: "refuses",
    handler: () => {
      throw new BusError(418, "I'm a teapot");
    },
  });
  // Palette commands, one per tier, two with an availability test.
  const palette = (id: string, tier: Tier, available?: () => true | string) =>
    registerCommand({
      id,
      title: id,
      description: `palette ${id}`,
      tier,
      section: "Test",
      available,
      handler: () => {
        ran.push(id);
        return { ran: id };
      },
    });
  palette("view:read", 0);
  palette("view:toggle", 1);
  palette("view:theme_dark", 1, () => (formOpen ? "Not available: the dark theme is in use already" : true));
  palette("records:sample_data", 2);
  palette("records:delete_selected", 3, () => selection > 0 || "No row is selected");
});

const exec = (domain: unknown, action: unknown, payload?: unknown, extra: Record<string, unknown> = {}) =>
  answerBridgeRequest({ request_id: "r1", kind: "execute", domain: domain as string, action: action as string, payload, ...extra });

describe("bridge request outcomes", () => {
  it.each([
    ["blank domain", () => exec("  ", "x"), 400, "domain and action are required"],
    ["missing action", () => exec("form", undefined), 400, "domain and action are required"],
    ["tier 3", () => exec("data", "mutate_record", {}), 403, "Command 'data:mutate_record' is Tier 3 (restricted) and cannot be executed via the agent UI control bridge."],
    ["tier 3 through desktop:execute", () => exec(" desktop ", "execute ", { commandId: "data:mutate_record" }), 403, "Desktop action 'data:mutate_record' is restricted on the agent UI control bridge."],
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

  it("runs commands left out of the catalog, and answers null data for handlers without a result", async () => {
    registerCommand({ id: "x:void", title: "Void", description: "nothing", tier: 0, catalog: false, handler: () => undefined });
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

// Who may run what: the palette (the person at the keyboard) runs any available command;
// callers outside the page, directly or through desktop:execute, never run tier 3.
describe("tier and availability rules", () => {
  const restricted = (id: string) => `Command '${id}' is Tier 3 (restricted) and cannot be executed via the agent UI control bridge.`;
  const restrictedAction = (id: string) => `Desktop action '${id}' is restricted on the agent UI control bridge.`;
  type Expect = [number, string?];
  // id, set-up, palette, direct bus execute, desktop:execute {commandId}
  const cases: [string, () => void, Expect, Expect, Expect][] = [
    ["view:read", () => {}, [200], [200], [200]],
    ["view:toggle", () => {}, [200], [200], [200]],
    ["records:sample_data", () => {}, [200], [200], [200]],
    ["records:delete_selected", () => (selection = 2), [200], [403, restricted("records:delete_selected")], [403, restrictedAction("records:delete_selected")]],
    ["records:delete_selected", () => {}, [409, "No row is selected"], [403, restricted("records:delete_selected")], [403, restrictedAction("records:delete_selected")]],
    ["view:theme_dark", () => (formOpen = true), [409, "Not available: the dark theme is in use already"], [409, "Not available: the dark theme is in use already"], [409, "Not available: the dark theme is in use already"]],
    ["data:mutate_record", () => {}, [200], [403, restricted("data:mutate_record")], [403, restrictedAction("data:mutate_record")]],
    ["auth:logout", () => {}, [200], [403, restricted("auth:logout")], [403, restrictedAction("auth:logout")]],
  ];

  const outcome = async (run: () => Promise<unknown>): Promise<Expect> => {
    try {
      await run();
      return [200];
    } catch (e) {
      return e instanceof BusError ? [e.status, e.message] : [500, String(e)];
    }
  };
  const viaBridge = async (domain: string, action: string, payload: unknown): Promise<Expect> => {
    const r = await exec(domain, action, payload);
    return r?.ok ? [200] : [r?.statusCode ?? 0, r?.error];
  };

  it.each(cases)("%s", async (id, setUp, palette, direct, viaExecute) => {
    setUp();
    const [domain = "", action = ""] = id.split(":");
    expect(await outcome(() => executeCommand(id, {}, { source: "palette", timeoutMs: Infinity }))).toEqual(palette);
    expect(await viaBridge(domain, action, {})).toEqual(direct);
    expect(await viaBridge("desktop", "execute", { commandId: id })).toEqual(viaExecute);
    expect(await desktopControl.execute("desktop", "execute", { commandId: id })).toMatchObject({ status: viaExecute[0] });
    // A refused command never ran; an allowed one ran once per allowed caller.
    const allowed = [palette, direct, viaExecute, viaExecute].filter((x) => x[0] === 200).length;
    expect(ran.filter((r) => r === id)).toHaveLength(getCommand(id)?.section ? allowed : 0);
  });

  it("passes desktop:execute's payload on to the command, and lists only the ids it may run", async () => {
    formOpen = true;
    const r = await exec("desktop", "execute", { commandId: "form:set_field", payload: { field: "email", value: "a@b.c" } });
    expect(r).toMatchObject({ ok: true, statusCode: 200, data: { commandId: "form:set_field", done: true } });
    const bad = await exec("desktop", "execute", { commandId: "form:set_field", payload: { field: "" } });
    expect(bad?.error).toMatch(/^Invalid payload for 'form:set_field': field 'field'/);
    for (const id of ["deleteRecord", "delete_record"]) {
      const refused = await exec("desktop", "execute", { commandId: id });
      expect(refused).toMatchObject({ ok: false, statusCode: 403, error: `Desktop action '${id}' is restricted on the agent UI control bridge.` });
    }
    const unknown = await exec("desktop", "execute", { commandId: "noSuchThing" });
    expect(unknown).toMatchObject({ ok: false, statusCode: 400 });
    expect(unknown?.error).toMatch(/^Invalid payload for 'desktop:execute': field 'commandId'/);
    const d = catalog(true).find((c) => c.id === "desktop:execute");
    const ids = (d?.payloadSchema.properties as Record<string, { enum: string[] }> | undefined)?.commandId?.enum;
    expect(ids).toEqual(["boom:throw", "form:set_field", "records:sample_data", "slow:wait", "teapot:brew", "view:read", "view:theme_dark", "view:toggle"]);
  });

  it("lists in the palette the commands with a section that can run now", () => {
    expect(paletteCommands().map((c) => c.id)).toEqual(["view:read", "view:toggle", "view:theme_dark", "records:sample_data"]);
    selection = 1;
    formOpen = true;
    expect(paletteCommands().map((c) => c.id)).toEqual(["view:read", "view:toggle", "records:sample_data", "records:delete_selected"]);
    expect(() => registerCommand({ id: "view.toggle", title: "x", description: "x", tier: 1, handler: () => null })).toThrow(/domain:action/);
    expect(() => registerCommand({ id: "view:toggle", title: "x", description: "x", tier: 1, handler: () => null })).toThrow(/twice/);
    expect(commands.value.every((c) => payloadJsonSchema(c).type === "object")).toBe(true);
  });
});

describe("catalog", () => {
  it("lists described, available commands unless asked for all", async () => {
    const ids = (await answerBridgeRequest({ request_id: "c", kind: "catalog" }))?.data as { commands: { id: string }[] };
    expect(ids.commands.map((c) => c.id)).toEqual([
      "boom:throw",
      "data:mutate_record",
      "desktop:execute",
      "records:sample_data",
      "slow:wait",
      "teapot:brew",
      "view:read",
      "view:theme_dark",
      "view:toggle",
    ]);
    const all = catalog(true).map((c) => c.id);
    expect(all).toContain("form:set_field");
    expect(all).toContain("records:delete_selected");
    // Left out: the commands marked so.
    expect(all.filter((id) => id.startsWith("auth:"))).toEqual([]);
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
    // The title always; section and shortcut only where the command has them.
    expect(d).toMatchObject({ title: "Set a field" });
    expect(d).not.toHaveProperty("section");
    expect(d).not.toHaveProperty("shortcut");
    registerCommand({ id: "view:zoom", title: "Zoom in (×2)", description: "zoom", tier: 1, section: "View", shortcut: "Ctrl+=", handler: () => {} });
    expect(catalog().find((c) => c.id === "view:zoom")).toMatchObject({ title: "Zoom in (×2)", section: "View", shortcut: "Ctrl+=" });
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
    expect(await desktopControl.execute("auth", "logout")).toEqual({
      ok: false,
      status: 403,
      error: "Command 'auth:logout' is Tier 3 (restricted) and cannot be executed via the agent UI control bridge.",
    });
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
