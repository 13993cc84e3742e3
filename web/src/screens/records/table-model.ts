// Filtering, sorting and CSV for a table's rows: pure functions over plain records, fast
// enough for 100,000 rows (sort keys are computed once per row, not per comparison).
import type { RecordRow } from "../../store/db";
import { type Entity, type FieldDef, columnsOf, ENTITY_DEFS } from "./entities";
import type { FilterState, SortState } from "./state";

export type LabelOf = (entity: Entity, id: unknown) => string;

function cellText(f: FieldDef, row: RecordRow, labelOf: LabelOf): string {
  const v = row[f.name];
  if (v === null || v === undefined) return "";
  if (f.type === "lookup" && f.lookup) return labelOf(f.lookup, v);
  return typeof v === "string" ? v : String(v);
}

export function filterRows(
  entity: Entity,
  rows: readonly RecordRow[],
  filters: readonly FilterState[],
  quick: string,
  labelOf: LabelOf,
): RecordRow[] {
  const fields = ENTITY_DEFS[entity].fields;
  const tests = filters
    .filter((f) => f.value !== "")
    .map((flt) => ({ field: fields.find((f) => f.name === flt.column), needle: flt.value.toLowerCase() }))
    .filter((t): t is { field: FieldDef; needle: string } => t.field !== undefined);
  const q = quick.trim().toLowerCase();
  if (tests.length === 0 && q === "") return rows.slice();
  const cols = columnsOf(entity);
  return rows.filter((row) => {
    for (const t of tests) {
      const text = cellText(t.field, row, labelOf).toLowerCase();
      const raw = t.field.type === "lookup" ? String(row[t.field.name] ?? "").toLowerCase() : "";
      if (!text.includes(t.needle) && !(raw && raw === t.needle)) return false;
    }
    if (q !== "") {
      let hit = false;
      for (const f of cols) {
        if (cellText(f, row, labelOf).toLowerCase().includes(q)) {
          hit = true;
          break;
        }
      }
      if (!hit) return false;
    }
    return true;
  });
}

export function sortRows(entity: Entity, rows: RecordRow[], sort: SortState | null, labelOf: LabelOf): RecordRow[] {
  if (!sort) return rows;
  const f = ENTITY_DEFS[entity].fields.find((x) => x.name === sort.column);
  if (!f) return rows;
  const dir = sort.direction === "desc" ? -1 : 1;
  const numeric = f.type === "number" || f.type === "currency";
  // Empty values go last in both directions; ties keep the incoming order.
  const keyed = rows.map((row, i) => {
    const v = row[f.name];
    const empty = v === null || v === undefined || v === "";
    const key = empty ? "" : numeric ? Number(v) : cellText(f, row, labelOf).toLowerCase();
    return { row, i, key, empty };
  });
  keyed.sort((a, b) => {
    if (a.empty !== b.empty) return a.empty ? 1 : -1;
    if (a.key < b.key) return -dir;
    if (a.key > b.key) return dir;
    return a.i - b.i;
  });
  return keyed.map((k) => k.row);
}

export function toBusRow(entity: Entity, row: RecordRow): Record<string, unknown> {
  const out: Record<string, unknown> = { record_id: row.id };
  for (const f of ENTITY_DEFS[entity].fields) out[f.name] = row[f.name] ?? null;
  return out;
}

function csvCell(v: unknown): string {
  if (v === null || v === undefined) return "";
  const s = typeof v === "string" ? v : String(v);
  return /[",\r\n]/.test(s) || /^\s|\s$/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

// RFC 4180: CRLF line ends, fields with commas, quotes or line breaks quoted, quotes doubled.
// Every field of the entity, in the rows' order; lookups as record ids.
export function toCsv(entity: Entity, rows: readonly RecordRow[]): string {
  const fields = ENTITY_DEFS[entity].fields;
  const lines = [["record_id", ...fields.map((f) => f.name)].map(csvCell).join(",")];
  for (const row of rows) lines.push([row.id, ...fields.map((f) => row[f.name])].map(csvCell).join(","));
  return `${lines.join("\r\n")}\r\n`;
}
