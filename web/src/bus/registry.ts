// The interface command bus: commands named "domain:action", registered at start-up with
// a descriptor (description, tier, surface, availability test, payload schema, examples)
// and a handler. The command-bus bridge, the palette and window.__TESSARYN_DESKTOP_CONTROL__
// all run commands through `executeCommand`, which validates the payload, checks
// availability and bounds the handler by the caller's time-out.
import { z } from "zod";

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
  description?: string;
  tier?: Tier;
  surface?: Surface;
  // true when the command can run now, else the reason it cannot.
  available?: () => true | string;
  // A schema, or a function giving one for payloads whose allowed values change at run
  // time (the palette's action ids).
  payload?: S | (() => S);
  examples?: object[];
  // false for commands the bus serves without publishing a descriptor.
  describe?: boolean;
  handler: (payload: z.output<S>, ctx: CommandContext) => Promise<unknown> | unknown;
}

export interface CommandDescriptor {
  id: string;
  domain: string;
  action: string;
  description: string;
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
const ID = /^[a-z][a-z0-9_]*:[a-z][a-z0-9_]*$/;

const commands = new Map<string, CommandSpec>();
const contributors = new Map<string, () => unknown>();
const changeListeners = new Set<() => void>();

export function registerCommand<S extends Schema>(plan: CommandSpec<S>): () => void {
  if (!ID.test(plan.id)) throw new Error(`Command id '${plan.id}' is not of the form domain:action`);
  if (commands.has(plan.id)) throw new Error(`Command '${plan.id}' is registered twice`);
  commands.set(plan.id, plan as unknown as CommandSpec);
  changeListeners.forEach((l) => l());
  return () => {
    if (commands.get(plan.id) === (plan as unknown as CommandSpec)) commands.delete(plan.id);
    changeListeners.forEach((l) => l());
  };
}

export function onCommandsChanged(l: () => void): () => void {
  changeListeners.add(l);
  return () => changeListeners.delete(l);
}

export function getCommand(id: string): CommandSpec | undefined {
  return commands.get(id);
}

export function isDescribed(plan: CommandSpec): boolean {
  return plan.describe !== false && (plan.description !== undefined || plan.tier !== undefined);
}

export function availability(plan: CommandSpec): true | string {
  if (!plan.available) return true;
  try {
    return plan.available();
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}

function schemaOf(plan: CommandSpec): Schema | undefined {
  return typeof plan.payload === "function" ? (plan.payload as () => Schema)() : plan.payload;
}

const EMPTY_SCHEMA = { type: "object", properties: {}, additionalProperties: true };

export function payloadJsonSchema(plan: CommandSpec): Record<string, unknown> {
  const schema = schemaOf(plan);
  if (!schema) return { ...EMPTY_SCHEMA };
  const json = z.toJSONSchema(schema, { io: "input", unrepresentable: "any" }) as Record<string, unknown>;
  delete json.$schema;
  return json;
}

export function describeCommand(plan: CommandSpec): CommandDescriptor {
  const [domain = "", action = ""] = plan.id.split(":");
  return {
    id: plan.id,
    domain,
    action,
    description: plan.description ?? "",
    tier: plan.tier ?? 1,
    surface: plan.surface ?? "global",
    available: availability(plan) === true,
    payloadSchema: payloadJsonSchema(plan),
    examples: plan.examples ?? [],
  };
}

// Descriptors of the described commands, sorted by id; only those available now unless
// `includeUnavailable`.
export function catalog(includeUnavailable = false): CommandDescriptor[] {
  const out: CommandDescriptor[] = [];
  for (const plan of commands.values()) {
    if (!isDescribed(plan)) continue;
    const d = describeCommand(plan);
    if (d.available || includeUnavailable) out.push(d);
  }
  return out.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

function issuePath(path: readonly PropertyKey[]): string {
  return path.map((p) => (typeof p === "number" ? `[${p}]` : String(p))).join(".").replace(/\.\[/g, "[");
}

// Parses a payload; a failure names the first offending field.
export function validatePayload(plan: CommandSpec, payload: unknown): unknown {
  const schema = schemaOf(plan);
  const value = payload === undefined || payload === null ? {} : payload;
  if (!schema) return value;
  const parsed = schema.safeParse(value);
  if (parsed.success) return parsed.data;
  const issue = parsed.error.issues[0];
  const field = issue ? issuePath(issue.path) : "";
  const message = issue?.message ?? "invalid payload";
  throw new BusError(400, field ? `Invalid payload for '${plan.id}': field '${field}': ${message}` : `Invalid payload for '${plan.id}': ${message}`);
}

export async function executeCommand(id: string, payload: unknown, ctx: Partial<CommandContext> = {}): Promise<unknown> {
  const plan = commands.get(id);
  if (!plan) {
    throw new BusError(404, `No handler registered for '${id}'. Call GET /v1/commands to inspect available commands.`);
  }
  const context: CommandContext = {
    source: ctx.source ?? "interface",
    target: ctx.target ?? DESKTOP_TARGET,
    timeoutMs: ctx.timeoutMs ?? DEFAULT_TIMEOUT_MS,
  };
  const parsed = validatePayload(plan, payload);
  const ok = availability(plan);
  if (ok !== true) throw new BusError(409, ok);

  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(
      () => reject(new BusError(504, `Command '${id}' did not finish within ${context.timeoutMs} ms`)),
      context.timeoutMs,
    );
  });
  try {
    return await Promise.race([Promise.resolve().then(() => plan.handler(parsed as never, context)), timeout]);
  } finally {
    clearTimeout(timer);
  }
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
  commands.clear();
  contributors.clear();
}
