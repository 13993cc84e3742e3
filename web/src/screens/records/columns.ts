// Per entity, the table's column widths and hidden columns, kept in browser storage so
// that every window and the next start show the table as the person left it.
import { signal } from "@preact/signals";
import { KEYS, getJson, onKeyChange, setJson } from "../../store/keys";
import { ENTITIES, type Entity, type FieldDef, columnsOf } from "./entities";

export interface ColumnPrefs {
  widths: Record<string, number>;
  hidden: string[];
}

export const MIN_WIDTH = 60;
export const MAX_WIDTH = 800;

const key = (entity: Entity) => `${KEYS.recordsColumns}${entity}`;

function read(entity: Entity): ColumnPrefs {
  const raw = getJson<Partial<ColumnPrefs> | null>(key(entity), null);
  const widths: Record<string, number> = {};
  for (const [name, w] of Object.entries(raw?.widths ?? {})) {
    if (typeof w === "number" && Number.isFinite(w)) widths[name] = clampWidth(w);
  }
  const hidden = Array.isArray(raw?.hidden) ? raw.hidden.filter((h): h is string => typeof h === "string") : [];
  return { widths, hidden };
}

export const columnPrefs = signal<Record<Entity, ColumnPrefs>>(
  Object.fromEntries(ENTITIES.map((e) => [e, read(e)])) as Record<Entity, ColumnPrefs>,
);

onKeyChange((k) => {
  const entity = ENTITIES.find((e) => key(e) === k);
  if (entity) columnPrefs.value = { ...columnPrefs.value, [entity]: read(entity) };
});

export function clampWidth(w: number): number {
  return Math.round(Math.max(MIN_WIDTH, Math.min(MAX_WIDTH, w)));
}

function save(entity: Entity, prefs: ColumnPrefs) {
  columnPrefs.value = { ...columnPrefs.value, [entity]: prefs };
  setJson(key(entity), prefs);
}

export function widthOf(entity: Entity, f: FieldDef): number {
  return columnPrefs.value[entity].widths[f.name] ?? f.width ?? 140;
}

export function setColumnWidth(entity: Entity, field: string, width: number | null): void {
  const cur = columnPrefs.value[entity];
  const widths = { ...cur.widths };
  if (width === null) delete widths[field];
  else widths[field] = clampWidth(width);
  save(entity, { ...cur, widths });
}

// The table's columns as shown; at least one column always stays.
export function visibleColumns(entity: Entity): FieldDef[] {
  const hidden = new Set(columnPrefs.value[entity].hidden);
  const shown = columnsOf(entity).filter((f) => !hidden.has(f.name));
  return shown.length > 0 ? shown : columnsOf(entity).slice(0, 1);
}

export function setColumnHidden(entity: Entity, field: string, hide: boolean): void {
  const cur = columnPrefs.value[entity];
  const hidden = cur.hidden.filter((h) => h !== field);
  if (hide) {
    if (columnsOf(entity).filter((f) => !hidden.includes(f.name)).length <= 1) return;
    hidden.push(field);
  }
  save(entity, { ...cur, hidden });
}
