// The records layer over the native record store. Nothing here holds a whole table: the
// table views read windows of rows through pagers (paging.ts), lookups and the details
// panel read single records, and every write goes to the native store, which announces it
// to every window with "records:changed" {entity, ids}; each view then reloads what it shows.
import { signal } from "@preact/signals";
import type { RecordLabels, RecordSortKey, StoredRecord } from "../../host/commands";
import { errorText, invoke, listen } from "../../host/ipc";
import { toast } from "../../shell/toast";
import type { RecordRow } from "../../store/db";
import { ENTITIES, ENTITY_DEFS, type Entity, fieldOf } from "./entities";
import { moveOldRecords } from "./migrate";
import { type RecordQuery, RecordPager, TYPING_PAUSE_MS, queryKey } from "./paging";
import { type TableState, forms, isDirty, updateForm, viewCounts } from "./state";

// Bumped on every change of the store and on every page that arrives, so views re-render.
export const dataVersion = signal(0);
// Bumped only when the store changes: rows already shown re-render then (a looked-up
// record's name may have changed), not whenever another page arrives.
export const changeVersion = signal(0);

function bump() {
  dataVersion.value += 1;
}

// --- labels of looked-up records ----------------------------------------------------------

const labels = new Map<Entity, Map<string, string>>();

function labelMap(entity: Entity): Map<string, string> {
  let m = labels.get(entity);
  if (!m) {
    m = new Map();
    labels.set(entity, m);
  }
  return m;
}

export function rememberLabels(given: RecordLabels | undefined): void {
  if (!given) return;
  for (const [entity, byId] of Object.entries(given)) {
    if (!ENTITIES.includes(entity as Entity) || !byId) continue;
    const m = labelMap(entity as Entity);
    for (const [id, label] of Object.entries(byId)) m.set(id, label);
  }
}

function rememberRecord(entity: Entity, r: RecordRow): void {
  labelMap(entity).set(r.id, ENTITY_DEFS[entity].label(r));
}

// The label of a record that a shown row points at (known from the query that returned
// the row), else the id itself.
export function labelOf(entity: Entity, id: unknown): string {
  if (typeof id !== "string" || id === "") return "";
  return labels.get(entity)?.get(id) ?? id;
}

export async function lookupLabel(entity: Entity, id: unknown): Promise<string> {
  if (typeof id !== "string" || id === "") return "";
  const known = labels.get(entity)?.get(id);
  if (known !== undefined) return known;
  const r = await getRecord(entity, id);
  return r ? ENTITY_DEFS[entity].label(r) : id;
}

// --- start: the one move of the old browser store's records --------------------------------

let started: Promise<void> | null = null;

// Runs once per page before the first query: moves records still held by the old browser
// store into the native one (a failed move keeps them for the next start) and starts
// following "records:changed".
export function ensureStarted(): Promise<void> {
  started ??= (async () => {
    startRecordsSync();
    try {
      // Values that today's rules refuse are kept as they were; the person is told to look.
      let invalid = 0;
      const moved = await moveOldRecords(async (entity, rows) => {
        const r = await invoke("records_bulk_insert", { entity, rows });
        invalid += r.invalid?.length ?? 0;
        return r;
      });
      if (moved > 0) bump();
      if (invalid > 0) {
        toast.info(`Moved ${moved} records from the earlier store; ${invalid} values do not pass today's checks and were kept as they were, to correct when the record is next saved.`);
      }
    } catch (e) {
      console.error("moving the old records failed; they stay in the browser store", errorText(e));
    }
  })();
  return started;
}

// --- the table views ------------------------------------------------------------------------

export function queryOf(state: TableState): RecordQuery {
  const q: RecordQuery = {};
  if (state.sort) q.sort = [{ field: state.sort.column, desc: state.sort.direction === "desc" }];
  const filters: Record<string, string> = {};
  for (const f of state.filters) if (f.value !== "") filters[f.column] = f.value;
  if (Object.keys(filters).length > 0) q.filters = filters;
  const text = state.quick.trim();
  if (text !== "") q.text = text;
  return q;
}

async function fetchPage(entity: Entity, query: RecordQuery, offset: number, limit: number) {
  await ensureStarted();
  return invoke("records_query", { entity, ...query, offset, limit });
}

const pagers = new Map<Entity, RecordPager>();

function pagerChanged(p: RecordPager) {
  if (!p.current) return;
  if (p.total !== null && viewCounts.peek()[p.entity] !== p.total) viewCounts.value = { ...viewCounts.peek(), [p.entity]: p.total };
  bump();
}

// The pager for a table's current sort, filters and quick filter. The same state answers
// the same pager; a new state drops the old pager, so its late answers are ignored. A
// change of the quick filter alone waits out the typing pause, and for the query of the
// text before it still running in the store, before it queries: fast typing leaves at
// most one query for older text running, and the text typed last is asked for once.
// Texts of three characters or more are answered from the store's text index in a few
// milliseconds, so they go at once; shorter ones scan the table, so a quick next key is
// waited for first.
function typingPause(text: string | undefined): number {
  return [...(text ?? "").trim()].length >= 3 ? 0 : TYPING_PAUSE_MS;
}

export function pagerFor(entity: Entity, state: TableState): RecordPager {
  const query = queryOf(state);
  const key = queryKey(entity, query);
  const cur = pagers.get(entity);
  if (cur && cur.key === key) return cur;
  const typing = cur !== undefined && queryKey(entity, { ...cur.query, text: query.text }) === key;
  cur?.discard();
  const p = typing
    ? new RecordPager(entity, query, fetchPage, pagerChanged, rememberLabels, typingPause(query.text), cur.settled())
    : new RecordPager(entity, query, fetchPage, pagerChanged, rememberLabels);
  pagers.set(entity, p);
  return p;
}

// The count of rows the table's state shows (the bus's row_count).
export function viewCount(entity: Entity, state: TableState): Promise<number> {
  return pagerFor(entity, state).ready();
}

// --- single records ---------------------------------------------------------------------------

export async function getRecord(entity: Entity, id: string): Promise<RecordRow | undefined> {
  await ensureStarted();
  const res = await invoke("records_get", { entity, id });
  rememberLabels(res?.labels);
  if (!res?.record) return undefined;
  rememberRecord(entity, res.record);
  return res.record;
}

// Records of `entity` whose label contains `query` (case-insensitive), best first:
// exact matches, then prefixes, then the rest. The store's text search finds candidates
// over every text column; the label decides.
export async function searchRecords(entity: Entity, query: string, limit = 20): Promise<RecordRow[]> {
  await ensureStarted();
  const q = query.trim().toLowerCase();
  const def = ENTITY_DEFS[entity];
  const first = def.fields.find((f) => f.type === "text");
  const sort: RecordSortKey[] = first ? [{ field: first.name }] : [];
  const res = await invoke("records_query", { entity, sort, ...(q ? { text: q } : {}), offset: 0, limit: q ? Math.min(1000, limit * 10) : limit });
  rememberLabels(res.labels);
  const hits: { r: RecordRow; rank: number; label: string }[] = [];
  for (const r of res.rows) {
    rememberRecord(entity, r);
    const label = def.label(r).toLowerCase();
    if (q === "" || label.includes(q)) hits.push({ r, label, rank: label === q ? 0 : label.startsWith(q) ? 1 : 2 });
  }
  hits.sort((a, b) => a.rank - b.rank || (a.label < b.label ? -1 : a.label > b.label ? 1 : 0));
  return hits.slice(0, limit).map((h) => h.r);
}

export async function countRecords(entity: Entity): Promise<number> {
  await ensureStarted();
  return (await invoke("records_query", { entity, offset: 0, limit: 1 })).total;
}

// --- writes -------------------------------------------------------------------------------------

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

// The store's refusal "email: must be an e-mail address; phone: ..." by field; null when
// the text does not name fields of the entity.
export function fieldErrors(entity: Entity, text: string): Record<string, string> | null {
  const out: Record<string, string> = {};
  for (const part of text.split("; ")) {
    const m = /^(\w+): (.*)$/s.exec(part);
    if (!m || !fieldOf(entity, m[1]!)) return null;
    out[m[1]!] = m[2]!;
  }
  return Object.keys(out).length > 0 ? out : null;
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
  await ensureStarted();
  try {
    const saved = await invoke("records_save", { entity, id, values: clean });
    rememberRecord(entity, saved);
    return saved.id;
  } catch (e) {
    const byField = fieldErrors(entity, errorText(e));
    if (byField) throw new ValidationError(byField);
    throw e;
  }
}

// Writes single cells (inline editing, table:set_cells); all or nothing. A refusal keeps
// the store's text, which starts with the field's name.
export async function updateCells(entity: Entity, cells: readonly { record_id: string; column: string; value: unknown }[]): Promise<number> {
  await ensureStarted();
  const res = await invoke("records_update_cells", {
    entity,
    cells: cells.map((c) => ({ recordId: c.record_id, column: c.column, value: c.value })),
  });
  return res.updated;
}

export async function deleteRecords(entity: Entity, ids: readonly string[]): Promise<number> {
  if (ids.length === 0) return 0;
  await ensureStarted();
  return (await invoke("records_delete", { entity, ids: ids.slice() })).deleted;
}

// Rows per bulk insert: one transaction each, small enough to keep a message modest.
export const BULK_CHUNK = 2000;

export async function bulkInsert(entity: Entity, rows: readonly StoredRecord[]): Promise<number> {
  await ensureStarted();
  let n = 0;
  for (let i = 0; i < rows.length; i += BULK_CHUNK) {
    n += (await invoke("records_bulk_insert", { entity, rows: rows.slice(i, i + BULK_CHUNK) })).inserted;
  }
  return n;
}

// --- following changes from every window ---------------------------------------------------------

const changeListeners = new Set<(entity: Entity, ids: readonly string[]) => void>();

// Called after every write to the store (here, in another window, over the bus); `ids` is
// empty after a bulk write.
export function onRecordsChanged(l: (entity: Entity, ids: readonly string[]) => void): () => void {
  changeListeners.add(l);
  return () => changeListeners.delete(l);
}

export function recordsChanged(entity: Entity, ids: readonly string[]): void {
  pagers.get(entity)?.refresh();
  // Labels of changed records (a renamed company) stay until the refreshed pages bring
  // the new ones, so a lookup cell never flashes a bare id.
  // The other tables show this entity's labels in their lookup columns.
  for (const other of ENTITIES) {
    if (other !== entity && ENTITY_DEFS[other].fields.some((f) => f.lookup === entity)) pagers.get(other)?.refresh();
  }
  void refreshForms(entity, ids);
  for (const l of [...changeListeners]) l(entity, ids);
  changeVersion.value += 1;
  bump();
}

// Open forms of changed records that hold no edits of their own take the stored values.
async function refreshForms(entity: Entity, ids: readonly string[]): Promise<void> {
  for (const f of forms.peek()) {
    if (f.entity !== entity || !f.record_id || isDirty(f) || f.saving) continue;
    if (ids.length > 0 && !ids.includes(f.record_id)) continue;
    const row = await getRecord(entity, f.record_id).catch(() => undefined);
    if (!row) continue;
    const now = forms.peek().find((x) => x.form_id === f.form_id);
    if (!now || isDirty(now)) continue;
    const values: Record<string, unknown> = {};
    const lookupLabels: Record<string, string> = {};
    for (const fd of ENTITY_DEFS[entity].fields) {
      values[fd.name] = row[fd.name] ?? null;
      if (fd.lookup && values[fd.name]) lookupLabels[fd.name] = labelOf(fd.lookup, values[fd.name]);
    }
    updateForm(f.form_id, { values, initial: { ...values }, lookupLabels });
  }
}

let syncing = false;
export function startRecordsSync(): void {
  if (syncing) return;
  syncing = true;
  listen("records:changed", (p) => {
    const entity = p?.entity as Entity;
    if (!ENTITIES.includes(entity)) return;
    recordsChanged(entity, Array.isArray(p.ids) ? p.ids : []);
  });
}
