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
  const numeric = f.type === "number" || f.type === "currency";
  // Rows are grouped by their sort key (computed once per row), the distinct keys are
  // sorted by the engine's own comparison (code-unit order for text, numeric order for a
  // typed array), and the groups are laid out in that order: no script comparator runs
  // per pair of rows. Ties keep the incoming order; empty values go last in both
  // directions.
  const groups = new Map<string | number, RecordRow[]>();
  const empties: RecordRow[] = [];
  for (const row of rows) {
    const v = row[f.name];
    if (v === null || v === undefined || v === "") {
      empties.push(row);
      continue;
    }
    const key = numeric ? Number(v) : cellText(f, row, labelOf).toLowerCase();
    const g = groups.get(key);
    if (g) g.push(row);
    else groups.set(key, [row]);
  }
  let keys: (string | number)[];
  if (numeric) keys = Array.from(Float64Array.from(groups.keys() as IterableIterator<number>).sort());
  else keys = (Array.from(groups.keys()) as string[]).sort();
  if (sort.direction === "desc") keys.reverse();
  const out: RecordRow[] = [];
  for (const k of keys) for (const row of groups.get(k) ?? []) out.push(row);
  for (const row of empties) out.push(row);
  return out;
}

export function toBusRow(entity: Entity, row: RecordRow): Record<string, unknown> {
  const out: Record<string, unknown> = { record_id: row.id };
  for (const f of ENTITY_DEFS[entity].fields) out[f.name] = row[f.name] ?? null;
  return out;
}

// A spreadsheet reads a cell that starts with one of these as a formula. Such cells are
// written with a leading apostrophe, which spreadsheets show as "text follows" and
// parseCsv removes again. A text that already starts with apostrophes before one of these
// gets one more, so that the round trip gives back exactly what was written.
const FORMULA_START = /^'*[=+\-@\t\r]/;
const GUARDED = /^'+[=+\-@\t\r]/;

function csvCell(v: unknown): string {
  if (v === null || v === undefined) return "";
  // A number is written as a number: "-12.5" cannot be a formula.
  let s = typeof v === "string" ? v : String(v);
  if (typeof v !== "number" && FORMULA_START.test(s)) s = `'${s}`;
  return /[",\r\n]/.test(s) || /^\s|\s$/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

// RFC 4180: CRLF line ends, fields with commas, quotes or line breaks quoted, quotes doubled.
// Every field of the entity, in the rows' order; lookups as record ids. Cells that a
// spreadsheet would run as formulas start with an apostrophe.
export function toCsv(entity: Entity, rows: readonly RecordRow[]): string {
  const fields = ENTITY_DEFS[entity].fields;
  const lines = [["record_id", ...fields.map((f) => f.name)].map(csvCell).join(",")];
  for (const row of rows) lines.push([row.id, ...fields.map((f) => row[f.name])].map(csvCell).join(","));
  return `${lines.join("\r\n")}\r\n`;
}

// Reads CSV as written by toCsv (RFC 4180, CRLF or LF line ends) into rows of cells, with
// the formula guard's apostrophe removed.
export function parseCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let cell = "";
  let quoted = false;
  let i = 0;
  const endCell = () => {
    row.push(GUARDED.test(cell) ? cell.slice(1) : cell);
    cell = "";
  };
  while (i < text.length) {
    const c = text[i]!;
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        cell += '"';
        i += 2;
        continue;
      }
      if (c === '"') quoted = false;
      else cell += c;
      i++;
      continue;
    }
    if (c === '"' && cell === "") quoted = true;
    else if (c === ",") endCell();
    else if (c === "\n" || (c === "\r" && text[i + 1] === "\n")) {
      endCell();
      rows.push(row);
      row = [];
      if (c === "\r") i++;
    } else cell += c;
    i++;
  }
  if (cell !== "" || row.length > 0) {
    endCell();
    rows.push(row);
  }
  return rows;
}
