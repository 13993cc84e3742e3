// Record forms and the active table as signals: small enough for the start-up chunk, so
// that the bus's availability tests and the state snapshot work before the records
// screen has ever loaded.
import { signal } from "@preact/signals";
import { type Entity, ENTITY_DEFS } from "./entities";
import { recordHint } from "./hints";

export interface FormState {
  form_id: string;
  entity: Entity;
  record_id: string | null;
  values: Record<string, unknown>;
  initial: Record<string, unknown>;
  errors: Record<string, string>;
  // Display names of the records that lookup fields point at.
  lookupLabels: Record<string, string>;
  saving: boolean;
}

export const forms = signal<readonly FormState[]>([]);
export const lastFocusedForm = signal<string | null>(null);

export interface SortState {
  column: string;
  direction: "asc" | "desc";
}

export interface FilterState {
  column: string;
  value: string;
}

export interface TableState {
  entity: Entity;
  sort: SortState | null;
  filters: FilterState[];
  quick: string;
  selection: readonly string[];
}

function emptyTable(entity: Entity): TableState {
  return { entity, sort: null, filters: [], quick: "", selection: [] };
}

export const tableStates = signal<Record<Entity, TableState>>({
  contacts: emptyTable("contacts"),
  companies: emptyTable("companies"),
  deals: emptyTable("deals"),
});
export const activeEntity = signal<Entity | null>(null);
// Rows after filtering, per entity, once the records have been loaded.
export const viewCounts = signal<Partial<Record<Entity, number>>>({});

export function tableState(entity: Entity): TableState {
  return tableStates.value[entity];
}

export function updateTable(entity: Entity, change: Partial<TableState>): TableState {
  const next = { ...tableStates.value[entity], ...change };
  tableStates.value = { ...tableStates.value, [entity]: next };
  return next;
}

export function isDirty(f: FormState): boolean {
  for (const key of new Set([...Object.keys(f.values), ...Object.keys(f.initial)])) {
    const a = f.values[key] ?? null;
    const b = f.initial[key] ?? null;
    if (a !== b) return true;
  }
  return false;
}

export function getForm(id: string | null | undefined): FormState | undefined {
  return id ? forms.value.find((f) => f.form_id === id) : undefined;
}

// The form a command means: the named one, else the most recently focused, else the newest.
export function targetForm(formId?: string | null): FormState | undefined {
  if (formId) return getForm(formId);
  return getForm(lastFocusedForm.value) ?? forms.value[forms.value.length - 1];
}

export function updateForm(id: string, change: Partial<FormState> | ((f: FormState) => Partial<FormState>)): FormState | undefined {
  let out: FormState | undefined;
  forms.value = forms.value.map((f) => {
    if (f.form_id !== id) return f;
    out = { ...f, ...(typeof change === "function" ? change(f) : change) };
    return out;
  });
  return out;
}

let formCounter = 0;
export function newFormId(entity: Entity): string {
  formCounter += 1;
  return `form-${entity}-${Date.now().toString(36)}-${formCounter}`;
}

export function addForm(f: FormState): void {
  forms.value = [...forms.value, f];
  lastFocusedForm.value = f.form_id;
}

export function removeForm(id: string): void {
  forms.value = forms.value.filter((f) => f.form_id !== id);
  if (lastFocusedForm.value === id) lastFocusedForm.value = forms.value[forms.value.length - 1]?.form_id ?? null;
}

// "Contact: Ada Lovelace · ada@example.com": the hint tells records of one name apart.
export function formTitle(f: FormState): string {
  const def = ENTITY_DEFS[f.entity];
  if (!f.record_id) return `New ${def.singular.toLowerCase()}`;
  const hint = recordHint(f.entity, f.initial, (id) => (id === f.initial.company_id ? (f.lookupLabels.company_id ?? "") : ""));
  return `${def.singular}: ${def.label(f.initial)}${hint ? ` · ${hint}` : ""}`;
}

export function formSnapshot(f: FormState) {
  return {
    form_id: f.form_id,
    entity: f.entity,
    record_id: f.record_id,
    fields: ENTITY_DEFS[f.entity].fields.map((d) => ({ name: d.name, value: f.values[d.name] ?? null })),
    dirty: isDirty(f),
  };
}

export function tableSnapshot() {
  const entity = activeEntity.value;
  if (!entity) return null;
  const t = tableStates.value[entity];
  return {
    entity,
    sort: t.sort,
    filters: t.filters,
    quick_filter: t.quick,
    row_count: viewCounts.value[entity] ?? null,
    selection_count: t.selection.length,
  };
}
