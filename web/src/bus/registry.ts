// The one registry of interface commands. Every command is named "domain:action" and
// carries a title, a description, a tier, a surface, an availability test, a payload schema,
// examples and a handler; a command with a palette `section` (and perhaps a `shortcut`) is
// also listed in the command palette. The palette, the keyboard, desktop:execute, the bus
// catalog and window.__TESSARYN_DESKTOP_CONTROL__ all read this one registry, and all run
// commands through `executeCommand`, which validates the payload, checks availability and
// bounds the handler by the caller's time-out. Commands from outside the page (the bus,
// the page control object) go through `executeFromBus`, which adds the tier rule.
import { signal } from "@preact/signals";
import { z } from "zod";

// 0 reads, 1 a visible interface action, 2 saves or changes data (only on the user's
// request), 3 restricted: never run from outside the page.
export type Tier = 0 | 1 | 2 | 3;
export type Surface = "global" | "form" | "table" | "internal";

export interface CommandContext {
  source: string;
  target: string;
  timeoutMs: number;
}

type Schema = z.ZodType;

export interface CommandSpec<S extends Schema = Schema> {
  id: string;
  title: string;
  description: string;
  tier: Tier;
  // "global" when absent.
  surface?: Surface;
  // true when the command can run now, else the reason it cannot.
  available?: () => true | string;
  // A schema, or a function giving one for payloads whose allowed values change at run
  // time (desktop:execute's command ids). No payload when absent.
  payload?: S | (() => S);
  examples?: object[];
  // Listed in the command palette under this section.
  section?: string;
  shortcut?: string;
  // Listed in the bus catalog (the default); false keeps a command out of it (it still
  // runs over the bus by name and through desktop:execute).
  catalog?: boolean;
  handler: (payload: z.output<S>, ctx: CommandContext) => Promise<unknown> | unknown;
}

export type Command = CommandSpec & { surface: Surface };

export interface CommandDescriptor {
  id: string;
  domain: string;
  action: string;
  // The palette's text, verbatim.
  title: string;
  description: string;
  // The palette's section and the keyboard shortcut, where the command has them.
  section?: string;
  shortcut?: string;
  tier: Tier;
  surface: Surface;
  available: boolean;
  payloadSchema: Record<string, unknown>;
  examples: object[];
}

// A failure with an HTTP-like status (4xx) and the text the caller sees.
export class BusError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = "BusError";
    this.status = status;
  }
}

export const DEFAULT_TIMEOUT_MS = 10000;
export const DESKTOP_TARGET = "tessaryn-desktop";
export const EXECUTE_ID = "desktop:execute";
const ID = /^[a-z][a-z0-9_]*:[a-z][a-z0-9_]*$/;

const byId = new Map<string, Command>();
const contributors = new Map<string, () => unknown>();

// Every registered command in registration order; components that read it re-render when
// a command comes or goes.
export const commands = signal<readonly Command[]>([]);

export function registerCommand<S extends Schema>(plan: CommandSpec<S>): () => void {
  if (!ID.test(plan.id)) throw new Error(`Command id '${plan.id}' is not of the form domain:action`);
  if (byId.has(plan.id)) throw new Error(`Command '${plan.id}' is registered twice`);
  const command = { ...(plan as unknown as CommandSpec), surface: plan.surface ?? "global" } as Command;
  byId.set(command.id, command);
  commands.value = [...commands.value, command];
  return () => {
    if (byId.get(command.id) !== command) return;
    byId.delete(command.id);
    commands.value = commands.value.filter((c) => c !== command);
  };
}

export function getCommand(id: string): Command | undefined {
  return byId.get(id);
}

export function availability(command: Command): true | string {
  if (!command.available) return true;
  try {
    return command.available();
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}

export const isAvailable = (command: Command): boolean => availability(command) === true;

export const inPalette = (command: Command): boolean => command.section !== undefined;

export const inCatalog = (command: Command): boolean => command.catalog ?? true;

// The commands the palette lists: those with a section that can run now.
export function paletteCommands(list: readonly Command[] = commands.value): Command[] {
  return list.filter((c) => inPalette(c) && isAvailable(c));
}

function schemaOf(command: Command): Schema | undefined {
  return typeof command.payload === "function" ? (command.payload as () => Schema)() : command.payload;
}

const EMPTY_SCHEMA = { type: "object", properties: {}, additionalProperties: true };

export function payloadJsonSchema(command: Command): Record<string, unknown> {
  const schema = schemaOf(command);
  if (!schema) return { ...EMPTY_SCHEMA };
  const json = z.toJSONSchema(schema, { io: "input", unrepresentable: "any" }) as Record<string, unknown>;
  delete json.$schema;
  return json;
}

export function describeCommand(command: Command): CommandDescriptor {
  const [domain = "", action = ""] = command.id.split(":");
  return {
    id: command.id,
    domain,
    action,
    title: command.title,
    description: command.description,
    ...(command.section === undefined ? {} : { section: command.section }),
    ...(command.shortcut === undefined ? {} : { shortcut: command.shortcut }),
    tier: command.tier,
    surface: command.surface,
    available: isAvailable(command),
    payloadSchema: payloadJsonSchema(command),
    examples: command.examples ?? [{}],
  };
}

const byIdOrder = (a: { id: string }, b: { id: string }) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

// Descriptors of the catalog's commands, sorted by id; only those available now unless
// `includeUnavailable`.
export function catalog(includeUnavailable = false): CommandDescriptor[] {
  const out: CommandDescriptor[] = [];
  for (const command of byId.values()) {
    if (!inCatalog(command)) continue;
    const d = describeCommand(command);
    if (d.available || includeUnavailable) out.push(d);
  }
  return out.sort(byIdOrder);
}

function issuePath(path: readonly PropertyKey[]): string {
  return path.map((p) => (typeof p === "number" ? `[${p}]` : String(p))).join(".").replace(/\.\[/g, "[");
}

// Parses a payload; a failure names the first offending field.
export function validatePayload(command: Command, payload: unknown): unknown {
  const schema = schemaOf(command);
  const value = payload === undefined || payload === null ? {} : payload;
  if (!schema) return value;
  const parsed = schema.safeParse(value);
  if (parsed.success) return parsed.data;
  const issue = parsed.error.issues[0];
  const field = issue ? issuePath(issue.path) : "";
  const message = issue?.message ?? "invalid payload";
  throw new BusError(400, field ? `Invalid payload for '${command.id}': field '${field}': ${message}` : `Invalid payload for '${command.id}': ${message}`);
}

const noHandler = (id: string) =>
  new BusError(404, `No handler registered for '${id}'. Call GET /v1/commands to inspect available commands.`);

// Runs a command from inside the page (the palette, the keyboard, another command).
export async function executeCommand(id: string, payload: unknown, ctx: Partial<CommandContext> = {}): Promise<unknown> {
  const command = byId.get(id);
  if (!command) throw noHandler(id);
  const context: CommandContext = {
    source: ctx.source ?? "interface",
    target: ctx.target ?? DESKTOP_TARGET,
    timeoutMs: ctx.timeoutMs ?? DEFAULT_TIMEOUT_MS,
  };
  const parsed = validatePayload(command, payload);
  const ok = availability(command);
  if (ok !== true) throw new BusError(409, ok);

  const run = Promise.resolve().then(() => command.handler(parsed as never, context));
  // The palette and the keyboard wait as long as the command takes.
  if (!Number.isFinite(context.timeoutMs)) return run;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(
      () => reject(new BusError(504, `Command '${id}' did not finish within ${context.timeoutMs} ms`)),
      context.timeoutMs,
    );
  });
  try {
    return await Promise.race([run, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// The ids desktop:execute accepts: every command that may run from outside the page.
export function executableIds(): string[] {
  return commands.value
    .filter((c) => c.id !== EXECUTE_ID && c.tier !== 3)
    .map((c) => c.id)
    .sort();
}

// The hosted platform's own names for deleting a record: agents written for it send them,
// and they stay refused here although nothing in this interface registers them.
const PLATFORM_DELETE_IDS = new Set(["deleteRecord", "delete_record"]);

// The tier rule for callers outside the page: a tier-3 command is refused, whether named
// directly or as desktop:execute's `commandId`.
export function busRefusal(id: string, payload: unknown): BusError | null {
  if (byId.get(id)?.tier === 3) {
    return new BusError(403, `Command '${id}' is Tier 3 (restricted) and cannot be executed via the agent UI control bridge.`);
  }
  if (id === EXECUTE_ID && payload && typeof payload === "object") {
    const commandId = (payload as Record<string, unknown>).commandId;
    if (typeof commandId === "string" && (byId.get(commandId)?.tier === 3 || PLATFORM_DELETE_IDS.has(commandId))) {
      return new BusError(403, `Desktop action '${commandId}' is restricted on the agent UI control bridge.`);
    }
  }
  return null;
}

// Runs a command for a caller outside the page: the tier rule, then `executeCommand`.
export function executeFromBus(id: string, payload: unknown, ctx: CommandContext): Promise<unknown> {
  const refused = busRefusal(id, payload);
  if (refused) return Promise.reject(refused);
  return executeCommand(id, payload, ctx);
}

// desktop:execute: runs any registered command by id (with an optional payload for it).
// Registered by the bus itself so that its tier rule and its target list stay here.
export function registerExecuteCommand(): () => void {
  return registerCommand({
    id: EXECUTE_ID,
    title: "Run a command",
    description: "Run a registered command (a command-palette action or any other command) by its id (commandId).",
    tier: 1,
    surface: "global",
    payload: () => {
      const ids = executableIds();
      const id = ids.length > 0 ? z.enum(ids as [string, ...string[]]) : z.string();
      return z.object({
        commandId: id,
        payload: z.record(z.string(), z.unknown()).optional().describe("The command's own payload"),
      });
    },
    examples: [{ commandId: "view:toggle_right_panel" }, { commandId: "records:new_contact" }],
    handler: async ({ commandId, payload }, ctx) => {
      await executeFromBus(commandId, payload ?? {}, ctx);
      return { commandId, done: true };
    },
  });
}

// The state snapshot: each contributor adds one key.
export function registerStateContributor(key: string, fn: () => unknown): () => void {
  contributors.set(key, fn);
  return () => {
    if (contributors.get(key) === fn) contributors.delete(key);
  };
}

export function snapshotState(): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, fn] of contributors) {
    try {
      out[key] = fn();
    } catch (e) {
      out[key] = { error: e instanceof Error ? e.message : String(e) };
    }
  }
  // A deep copy: the caller can never reach live interface objects.
  return JSON.parse(JSON.stringify(out)) as Record<string, unknown>;
}

// For tests.
export function resetRegistryForTests(): void {
  byId.clear();
  commands.value = [];
  contributors.clear();
}
