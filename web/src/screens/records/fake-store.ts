// For unit tests only: an in-memory stand-in for the native record store's commands,
// installed as the page's IPC global. It answers records_* as the native store does for
// the cases the tests use (contains-filters, text search over the text columns, sort with
// ties by id, offset/limit, labels, validation "<field>: <message>") and announces every
// write with "records:changed". `calls` records every command with its arguments.
import type { HostEvent, TessarynIpc } from "../../host/ipc";
import type { RecordRow } from "../../store/db";
import { ENTITIES, ENTITY_DEFS, type Entity, fieldOf, validateRecord } from "./entities";

export interface FakeStore {
  ipc: TessarynIpc;
  rows: Record<Entity, Map<string, RecordRow>>;
  calls: { cmd: string; args: Record<string, unknown> }[];
  // Answers the next call of `cmd` with this failure instead.
  failNext: (cmd: string, error: string) => void;
  emit: (event: string, payload: unknown) => void;
}

type Args = Record<string, unknown>;

export function fakeStore(): FakeStore {
  const rows = Object.fromEntries(ENTITIES.map((e) => [e, new Map<string, RecordRow>()])) as Record<Entity, Map<string, RecordRow>>;
  const calls: FakeStore["calls"] = [];
  const failures = new Map<string, string>();
  const listeners = new Map<string, Set<(e: HostEvent) => unknown>>();
  const emit = (event: string, payload: unknown) => {
    for (const l of listeners.get(event) ?? []) l({ event, payload });
  };
  let n = 0;

  const label = (entity: Entity, id: unknown): string | null => {
    const r = typeof id === "string" ? rows[entity].get(id) : undefined;
    return r ? ENTITY_DEFS[entity].label(r) : null;
  };
  const cell = (entity: Entity, r: RecordRow, field: string): string => {
    const f = fieldOf(entity, field);
    const v = r[field];
    if (v === null || v === undefined) return "";
    if (f?.lookup) return label(f.lookup, v) ?? "";
    return String(v);
  };
  const labelsOf = (entity: Entity, list: RecordRow[]) => {
    const out: Record<string, Record<string, string>> = {};
    for (const f of ENTITY_DEFS[entity].fields) {
      if (!f.lookup) continue;
      for (const r of list) {
        const l = label(f.lookup, r[f.name]);
        if (l !== null) (out[f.lookup] ??= {})[String(r[f.name])] = l;
      }
    }
    return out;
  };
  const check = (entity: Entity, r: RecordRow) => {
    const errors = Object.entries(validateRecord(entity, r)).map(([k, v]) => `${k}: ${v}`);
    for (const f of ENTITY_DEFS[entity].fields) {
      if (f.lookup && r[f.name] && !rows[f.lookup].has(String(r[f.name]))) errors.push(`${f.name}: names no record of ${f.lookup}`);
    }
    if (errors.length > 0) throw errors.join("; ");
  };
  const changed = (entity: Entity, ids: string[]) => queueMicrotask(() => emit("records:changed", { entity, ids }));

  const commands: Record<string, (a: Args) => unknown> = {
    records_query: (a) => {
      const entity = a.entity as Entity;
      const text = typeof a.text === "string" ? a.text.toLowerCase() : "";
      const filters = Object.entries((a.filters as Record<string, string>) ?? {});
      const cols = ENTITY_DEFS[entity].fields.filter((f) => f.column !== false).map((f) => f.name);
      let list = [...rows[entity].values()].filter(
        (r) =>
          filters.every(([k, v]) => cell(entity, r, k).toLowerCase().includes(v.toLowerCase())) &&
          (text === "" || cols.some((c) => cell(entity, r, c).toLowerCase().includes(text))),
      );
      const sort = (a.sort as { field: string; desc?: boolean }[] | undefined) ?? [];
      list = list.sort((x, y) => {
        for (const s of sort) {
          const p = cell(entity, x, s.field).toLowerCase();
          const q = cell(entity, y, s.field).toLowerCase();
          if (p !== q) return (p < q ? -1 : 1) * (s.desc ? -1 : 1);
        }
        return x.id < y.id ? -1 : x.id > y.id ? 1 : 0;
      });
      const offset = Number(a.offset ?? 0);
      const page = list.slice(offset, offset + Math.min(1000, Number(a.limit ?? 100)));
      return { rows: page, total: list.length, labels: labelsOf(entity, page) };
    },
    records_get: (a) => {
      const entity = a.entity as Entity;
      const r = rows[entity].get(String(a.id)) ?? null;
      return { record: r, labels: r ? labelsOf(entity, [r]) : {} };
    },
    records_save: (a) => {
      const entity = a.entity as Entity;
      const id = typeof a.id === "string" ? a.id : null;
      const old = id ? rows[entity].get(id) : undefined;
      if (id && !old) throw `no record '${id}'`;
      const now = Date.now();
      const r: RecordRow = { ...(old ?? {}), ...(a.values as Args), id: id ?? `rec-${++n}`, created_at: old?.created_at ?? now, updated_at: now };
      check(entity, r);
      rows[entity].set(r.id, r);
      changed(entity, [r.id]);
      return r;
    },
    records_update_cells: (a) => {
      const entity = a.entity as Entity;
      const next = new Map<string, RecordRow>();
      for (const c of a.cells as { recordId: string; column: string; value: unknown }[]) {
        const r = next.get(c.recordId) ?? rows[entity].get(c.recordId);
        if (!r) throw `no record '${c.recordId}'`;
        next.set(c.recordId, { ...r, [c.column]: c.value });
      }
      for (const r of next.values()) check(entity, r);
      for (const r of next.values()) rows[entity].set(r.id, r);
      changed(entity, [...next.keys()]);
      return { updated: next.size };
    },
    records_delete: (a) => {
      const entity = a.entity as Entity;
      let deleted = 0;
      for (const id of a.ids as string[]) if (rows[entity].delete(id)) deleted++;
      changed(entity, a.ids as string[]);
      return { deleted };
    },
    // Answers only "SELECT count(*) FROM <entity>"; the tests use it to see arguments pass.
    records_query_sql: (a) => {
      const m = /^SELECT count\(\*\) FROM (\w+)$/i.exec(String(a.sql));
      if (!m || !ENTITIES.includes(m[1] as Entity)) throw `unsupported statement`;
      return { columns: ["count(*)"], rows: [[rows[m[1] as Entity].size]], truncated: false };
    },
    records_bulk_insert: (a) => {
      const entity = a.entity as Entity;
      for (const r of a.rows as RecordRow[]) rows[entity].set(r.id, r);
      changed(entity, []);
      return { inserted: (a.rows as RecordRow[]).length };
    },
  };

  const ipc: TessarynIpc = {
    label: "main",
    invoke: (cmd, args = {}) => {
      calls.push({ cmd, args });
      const fail = failures.get(cmd);
      if (fail !== undefined) {
        failures.delete(cmd);
        return Promise.reject(fail);
      }
      const run = commands[cmd];
      if (!run) return Promise.reject(`unknown command ${cmd}`);
      try {
        return Promise.resolve(structuredClone(run(args)));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen: (event, handler) => {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  return { ipc, rows, calls, failNext: (cmd, error) => failures.set(cmd, error), emit };
}
