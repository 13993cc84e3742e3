// Record forms: several can be open at once, each a floating or docked panel that stays
// while the user moves between screens. Opening one is here; editing (fields, lookups,
// submit, close) is in form-edit.ts, which the panel itself uses, re-exported here for the
// form:* interface commands that load this module on first use.
import { BusError } from "../../bus/registry";
import { openPanel } from "../../shell/floating";
import { type Entity, ENTITY_DEFS } from "./entities";
import { getRecord, lookupLabel } from "./data";
import { closeFormInteractive } from "./form-edit";
import { RecordFormPanel } from "./RecordForm";
import { type FormState, addForm, formTitle, forms, lastFocusedForm, newFormId } from "./state";

export {
  closeForm,
  closeFormInteractive,
  queryFields,
  requireForm,
  setField,
  setLookup,
  submitForm,
} from "./form-edit";

function show(f: FormState) {
  openPanel({
    id: f.form_id,
    title: formTitle(f),
    component: RecordFormPanel,
    onRequestClose: () => void closeFormInteractive(f.form_id),
  });
}

export function openNewForm(entity: Entity, values: Record<string, unknown> = {}): FormState {
  const initial: Record<string, unknown> = {};
  for (const fd of ENTITY_DEFS[entity].fields) initial[fd.name] = null;
  const f: FormState = {
    form_id: newFormId(entity),
    entity,
    record_id: null,
    // Only the entity's own fields: values from the bus may name others.
    values: { ...initial, ...Object.fromEntries(Object.entries(values).filter(([k]) => k in initial)) },
    initial,
    errors: {},
    lookupLabels: {},
    saving: false,
  };
  addForm(f);
  show(f);
  return f;
}

// Opens (or brings forward) the edit form of one record.
export async function openRecordForm(entity: Entity, recordId: string): Promise<FormState> {
  const open = forms.value.find((f) => f.entity === entity && f.record_id === recordId);
  if (open) {
    lastFocusedForm.value = open.form_id;
    show(open);
    return open;
  }
  const row = await getRecord(entity, recordId);
  if (!row) throw new BusError(404, `No ${entity} record with id '${recordId}'`);
  const values: Record<string, unknown> = {};
  const labels: Record<string, string> = {};
  for (const fd of ENTITY_DEFS[entity].fields) {
    values[fd.name] = row[fd.name] ?? null;
    if (fd.lookup && values[fd.name]) labels[fd.name] = await lookupLabel(fd.lookup, values[fd.name]);
  }
  const f: FormState = {
    form_id: newFormId(entity),
    entity,
    record_id: recordId,
    values,
    initial: { ...values },
    errors: {},
    lookupLabels: labels,
    saving: false,
  };
  addForm(f);
  show(f);
  return f;
}

