// The records store: Dexie tables with an in-memory copy per entity for the table views.
// Every change is written to IndexedDB first, then applied to the copy and announced to
// the other windows, which re-read the changed records.
import { signal } from "@preact/signals";
import { type RecordRow, db } from "../../store/db";
import { broadcast, onBroadcast } from "../../shell/sync";
import { ENTITIES, ENTITY_DEFS, type Entity, validateRecord } from "./entities";
import { filterRows, sortRows } from "./table-model";
import { type TableState, viewCounts } from "./state";

interface Cache {
  rows: RecordRow[];
  byId: Map<string, RecordRow>;
  loaded: boolean;
  loading: Promise<void> | null;
  // Records changed (here or in another window) while the table was still loading: the
  // chunks already read may hold their old state, so they are re-read at the end.
  changedWhileLoading: Set<string>;
}

const caches = new Map<Entity, Cache>();
// Bumped on every change, so views recompute.
export const dataVersion = signal(0);

function cache(entity: Entity): Cache {
  let c = caches.get(entity);
  if (!c) {
    c = { rows: [], byId: new Map(), loaded: false, loading: null, changedWhileLoading: new Set() };
    caches.set(entity, c);
  }
  return c;
}

function bump() {
  dataVersion.value += 1;
}

export function isLoaded(entity: Entity): boolean {
  return cache(entity).loaded;
}

// The first rows by key, for a quick first paint while the whole table loads.
export async function firstRows(entity: Entity, n: number): Promise<RecordRow[]> {
  return db().table<RecordRow, string>(entity).limit(n).toArray();
}

// Rows per read while loading a whole table: small enough that the page keeps painting and
// answering input between reads, large enough that the reads do not dominate.
const LOAD_CHUNK = 5000;

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

async function readAll(entity: Entity, c: Cache): Promise<RecordRow[]> {
  const table = db().table<RecordRow, string>(entity);
  const rows: RecordRow[] = [];
  let last: string | null = null;
  for (;;) {
    const part: RecordRow[] = await (last === null ? table.orderBy(":id") : table.where(":id").above(last)).limit(LOAD_CHUNK).toArray();
    for (const r of part) rows.push(r);
    if (part.length < LOAD_CHUNK) break;
    last = part[part.length - 1]?.id ?? null;
    await nextTask();
  }
  // Changes that landed while the chunks were read: take their current state.
  while (c.changedWhileLoading.size > 0) {
    const ids = [...c.changedWhileLoading];
    c.changedWhileLoading.clear();
    const now = await table.bulkGet(ids);
    const fresh = new Map<string, RecordRow | undefined>(ids.map((id, i) => [id, now[i]]));
    const kept: RecordRow[] = [];
    for (const r of rows) {
      if (!fresh.has(r.id)) kept.push(r);
      else {
        const cur = fresh.get(r.id);
        if (cur) kept.push(cur);
        fresh.delete(r.id);
      }
    }
    for (const r of fresh.values()) if (r) kept.push(r);
    rows.length = 0;
    for (const r of kept) rows.push(r);
  }
  return rows;
}

// Reads the whole table in chunks by primary key, yielding between them, so the first rows
// (read separately) paint at once and the page stays responsive while the rest loads.
// Fetches the records that `rows`' lookups point at, so the first rows show labels
// before the tables they point into have loaded.
export async function primeLookups(entity: Entity, rows: readonly RecordRow[]): Promise<void> {
  for (const f of ENTITY_DEFS[entity].fields) {
    if (!f.lookup) continue;
    const target = cache(f.lookup);
    if (target.loaded) continue;
    const ids = [...new Set(rows.map((r) => r[f.name]).filter((v): v is string => typeof v === "string" && v !== ""))];
    const got = await db().table<RecordRow, string>(f.lookup).bulkGet(ids);
    if (!target.loaded) for (const r of got) if (r) target.byId.set(r.id, r);
  }
}

export function ensureLoaded(entity: Entity): Promise<void> {
  const c = cache(entity);
  if (c.loaded) return Promise.resolve();
  c.loading ??= readAll(entity, c)
    .then((rows) => {
      c.rows = rows;
      c.byId = new Map(rows.map((r) => [r.id, r]));
      c.loaded = true;
      bump();
    })
    .finally(() => {
      c.loading = null;
      c.changedWhileLoading.clear();
    });
  return c.loading;
}

// Loads an entity and the entities its lookups point at (for their labels).
export async function ensureWithLookups(entity: Entity): Promise<void> {
  const targets = new Set<Entity>([entity]);
  for (const f of ENTITY_DEFS[entity].fields) if (f.lookup) targets.add(f.lookup);
  await Promise.all([...targets].map((e) => ensureLoaded(e)));
}

export function allRows(entity: Entity): readonly RecordRow[] {
  return cache(entity).rows;
}

export async function getRecord(entity: Entity, id: string): Promise<RecordRow | undefined> {
  const c = cache(entity);
  if (c.loaded) return c.byId.get(id);
  return db().table<RecordRow, string>(entity).get(id);
}

export function labelOf(entity: Entity, id: unknown): string {
  if (typeof id !== "string" || id === "") return "";
  const r = cache(entity).byId.get(id);
  return r ? ENTITY_DEFS[entity].label(r) : id;
}

export async function lookupLabel(entity: Entity, id: unknown): Promise<string> {
  if (typeof id !== "string" || id === "") return "";
  const r = await getRecord(entity, id);
  return r ? ENTITY_DEFS[entity].label(r) : id;
}

// Records of `entity` whose label contains `query` (case-insensitive), best first:
// exact matches, then prefixes, then the rest.
export async function searchRecords(entity: Entity, query: string, limit = 20): Promise<RecordRow[]> {
  await ensureLoaded(entity);
  const q = query.trim().toLowerCase();
  const def = ENTITY_DEFS[entity];
  const hits: { r: RecordRow; rank: number; label: string }[] = [];
  for (const r of cache(entity).rows) {
    const label = def.label(r).toLowerCase();
    if (q === "" || label.includes(q)) hits.push({ r, label, rank: label === q ? 0 : label.startsWith(q) ? 1 : 2 });
  }
  hits.sort((a, b) => a.rank - b.rank || (a.label < b.label ? -1 : a.label > b.label ? 1 : 0));
  return hits.slice(0, limit).map((h) => h.r);
}

// The rows of a table as shown: filtered, then sorted. Memoised per entity on the data
// version and the table state.
const views = new Map<Entity, { version: number; state: TableState; rows: RecordRow[] }>();

export function viewRows(entity: Entity, state: TableState): RecordRow[] {
  const memo = views.get(entity);
  const version = dataVersion.value;
  if (memo && memo.version === version && memo.state === state) return memo.rows;
  const filtered = filterRows(entity, cache(entity).rows, state.filters, state.quick, labelOf);
  const rows = sortRows(entity, filtered, state.sort, labelOf);
  views.set(entity, { version, state, rows });
  if (viewCounts.peek()[entity] !== rows.length) viewCounts.value = { ...viewCounts.peek(), [entity]: rows.length };
  return rows;
}

function newId(entity: Entity): string {
  const prefix = entity === "contacts" ? "con" : entity === "companies" ? "com" : "deal";
  return `${prefix}_${crypto.randomUUID().replace(/-/g, "").slice(0, 20)}`;
}

function applyLocal(entity: Entity, rows: readonly RecordRow[], deleted: readonly string[] = []) {
  const c = cache(entity);
  if (!c.loaded) {
    if (c.loading) for (const id of [...rows.map((r) => r.id), ...deleted]) c.changedWhileLoading.add(id);
    return;
  }
  for (const r of rows) {
    if (c.byId.has(r.id)) {
      const i = c.rows.findIndex((x) => x.id === r.id);
      if (i >= 0) c.rows[i] = r;
    } else {
      c.rows.push(r);
    }
    c.byId.set(r.id, r);
  }
  if (deleted.length > 0) {
    const gone = new Set(deleted);
    c.rows = c.rows.filter((r) => !gone.has(r.id));
    for (const id of deleted) c.byId.delete(id);
  }
  c.rows = c.rows.slice();
  bump();
}

function announce(entity: Entity, ids: string[]) {
  broadcast({ type: "records-changed", entity, ids });
}

export class ValidationError extends Error {
  readonly errors: Record<string, string>;
  constructor(errors: Record<string, string>) {
    super(
      Object.entries(errors)
        .map(([k, v]) => `Field '${k}' ${v}`)
        .join("; "),
    );
    this.errors = errors;
  }
}

// Checks lookups point at existing records; answers the problems by field.
export async function checkLookups(entity: Entity, values: Record<string, unknown>): Promise<Record<string, string>> {
  const errors: Record<string, string> = {};
  for (const f of ENTITY_DEFS[entity].fields) {
    const v = values[f.name];
    if (f.type !== "lookup" || !f.lookup || v === null || v === undefined || v === "") continue;
    if (!(await getRecord(f.lookup, String(v)))) errors[f.name] = `names no record of ${f.lookup} ('${String(v)}')`;
  }
  return errors;
}

// Saves a record (new when `id` is null); answers its id.
export async function saveRecord(entity: Entity, id: string | null, values: Record<string, unknown>): Promise<string> {
  const clean: Record<string, unknown> = {};
  for (const f of ENTITY_DEFS[entity].fields) clean[f.name] = values[f.name] ?? null;
  const errors = { ...validateRecord(entity, clean), ...(await checkLookups(entity, clean)) };
  if (Object.keys(errors).length > 0) throw new ValidationError(errors);
  const now = Date.now();
  const table = db().table<RecordRow, string>(entity);
  let row: RecordRow;
  if (id) {
    const existing = await table.get(id);
    if (!existing) throw new Error(`The ${ENTITY_DEFS[entity].singular.toLowerCase()} '${id}' no longer exists`);
    row = { ...existing, ...clean, id, updated_at: now };
  } else {
    row = { ...clean, id: newId(entity), created_at: now, updated_at: now };
  }
  await table.put(row);
  applyLocal(entity, [row]);
  announce(entity, [row.id]);
  return row.id;
}

// Writes single cells (inline editing, table:set_cells); all or nothing.
export async function updateCells(entity: Entity, cells: readonly { record_id: string; column: string; value: unknown }[]): Promise<number> {
  const table = db().table<RecordRow, string>(entity);
  const now = Date.now();
  const changed = new Map<string, RecordRow>();
  await db().transaction("rw", table, async () => {
    for (const cell of cells) {
      const row = changed.get(cell.record_id) ?? (await table.get(cell.record_id));
      if (!row) throw new Error(`No ${entity} record with id '${cell.record_id}'`);
      changed.set(cell.record_id, { ...row, [cell.column]: cell.value, updated_at: now });
    }
    for (const row of changed.values()) {
      const errors = validateRecord(entity, row);
      const first = Object.entries(errors)[0];
      if (first) throw new Error(`Record '${row.id}': field '${first[0]}' ${first[1]}`);
    }
    await table.bulkPut([...changed.values()]);
  });
  const rows = [...changed.values()];
  applyLocal(entity, rows);
  announce(entity, rows.map((r) => r.id));
  return rows.length;
}

export async function deleteRecords(entity: Entity, ids: readonly string[]): Promise<number> {
  if (ids.length === 0) return 0;
  await db().table<RecordRow, string>(entity).bulkDelete(ids.slice());
  applyLocal(entity, [], ids);
  announce(entity, ids.slice());
  return ids.length;
}

export async function countRecords(entity: Entity): Promise<number> {
  return db().table(entity).count();
}

export async function bulkInsert(entity: Entity, rows: RecordRow[]): Promise<void> {
  await db().table<RecordRow, string>(entity).bulkPut(rows);
  applyLocal(entity, rows);
  announce(entity, rows.length > 500 ? [] : rows.map((r) => r.id));
}

// Another window changed records: re-read them (or the whole table for bulk changes).
let syncing = false;
export function startRecordsSync(): void {
  if (syncing) return;
  syncing = true;
  onBroadcast((m) => {
    if (m.type !== "records-changed") return;
    const entity = m.entity as Entity;
    if (!ENTITIES.includes(entity)) return;
    const c = cache(entity);
    const ids = Array.isArray(m.ids) ? (m.ids as string[]) : [];
    if (!c.loaded) {
      // A bulk change during loading: start over once the current load ends.
      if (c.loading && ids.length === 0) {
        void c.loading.then(() => {
          c.loaded = false;
          return ensureLoaded(entity);
        });
      }
      else if (c.loading) for (const id of ids) c.changedWhileLoading.add(id);
      return;
    }
    if (ids.length === 0) {
      c.loaded = false;
      void ensureLoaded(entity);
      return;
    }
    void db()
      .table<RecordRow, string>(entity)
      .bulkGet(ids)
      .then((rows) => {
        const present = rows.filter((r): r is RecordRow => r !== undefined);
        const gone = ids.filter((_, i) => rows[i] === undefined);
        applyLocal(entity, present, gone);
      });
  });
}
