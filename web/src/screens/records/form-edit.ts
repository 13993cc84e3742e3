// Editing open record forms: set fields and lookups, read, submit and close them. Used by
// the form panel (RecordForm.tsx) and, through forms.ts, by the form:* interface commands.
import { BusError } from "../../bus/registry";
import { confirm } from "../../shell/dialogs";
import { closePanel, updatePanel } from "../../shell/floating";
import { toast } from "../../shell/toast";
import { ENTITY_DEFS, coerceValue, fieldOf, validateRecord } from "./entities";
import { ValidationError, checkLookups, getRecord, saveRecord, searchRecords } from "./data";
import { type FormState, formTitle, getForm, isDirty, removeForm, targetForm, updateForm } from "./state";

export function requireForm(formId?: string | null): FormState {
  const f = targetForm(formId);
  if (!f) throw new BusError(formId ? 404 : 409, formId ? `No open form with id '${formId}'` : "No record form is open");
  return f;
}

function fieldOrThrow(f: FormState, name: string) {
  const fd = fieldOf(f.entity, name);
  if (!fd) {
    const names = ENTITY_DEFS[f.entity].fields.map((x) => x.name).join(", ");
    throw new BusError(400, `Unknown field '${name}' for ${f.entity}; its fields are ${names}`);
  }
  return fd;
}

export async function setField(formId: string | null | undefined, name: string, value: unknown): Promise<FormState> {
  const f = requireForm(formId);
  const fd = fieldOrThrow(f, name);
  const c = coerceValue(fd, value);
  if (!c.ok) throw new BusError(400, `Field '${name}' ${c.error}`);
  let label: string | undefined;
  if (fd.type === "lookup" && fd.lookup && c.value) {
    const target = await getRecord(fd.lookup, String(c.value));
    if (!target) throw new BusError(404, `No ${fd.lookup} record with id '${String(c.value)}'`);
    label = ENTITY_DEFS[fd.lookup].label(target);
  }
  const next = updateForm(f.form_id, (cur) => {
    const errors = { ...cur.errors };
    delete errors[name];
    const lookupLabels = { ...cur.lookupLabels };
    if (label !== undefined) lookupLabels[name] = label;
    else delete lookupLabels[name];
    return { values: { ...cur.values, [name]: c.value }, errors, lookupLabels };
  });
  return next ?? f;
}

// Points a lookup field at a record: by id, or by a query that must match exactly one
// record's name (several matches: 409 listing them).
export async function setLookup(
  formId: string | null | undefined,
  name: string,
  by: { query?: string; record_id?: string },
): Promise<{ record_id: string; label: string }> {
  const f = requireForm(formId);
  const fd = fieldOrThrow(f, name);
  if (fd.type !== "lookup" || !fd.lookup) throw new BusError(400, `Field '${name}' is not a lookup`);
  const target = fd.lookup;
  let id: string;
  if (by.record_id) {
    id = by.record_id;
  } else {
    const query = (by.query ?? "").trim();
    if (!query) throw new BusError(400, "Give either 'query' or 'record_id'");
    const hits = await searchRecords(target, query, 11);
    const def = ENTITY_DEFS[target];
    const exact = hits.filter((h) => def.label(h).toLowerCase() === query.toLowerCase());
    const pick = exact.length === 1 ? exact : hits;
    if (pick.length === 0) throw new BusError(404, `No ${target} record matches '${query}'`);
    if (pick.length > 1) {
      const list = pick
        .slice(0, 10)
        .map((h) => `${def.label(h)} (${h.id})`)
        .join(", ");
      throw new BusError(409, `Several ${target} records match '${query}': ${list}${pick.length > 10 ? ", …" : ""}`);
    }
    id = pick[0]!.id;
  }
  await setField(f.form_id, name, id);
  return { record_id: id, label: targetForm(f.form_id)?.lookupLabels[name] ?? id };
}

export function queryFields(formId?: string | null) {
  const f = requireForm(formId);
  return {
    form_id: f.form_id,
    entity: f.entity,
    record_id: f.record_id,
    dirty: isDirty(f),
    fields: ENTITY_DEFS[f.entity].fields.map((d) => {
      const out: Record<string, unknown> = {
        name: d.name,
        label: d.label,
        type: d.type,
        required: d.required === true,
        value: f.values[d.name] ?? null,
      };
      if (d.options) out.options = d.options;
      if (d.lookup) {
        out.lookup_entity = d.lookup;
        if (f.lookupLabels[d.name]) out.display = f.lookupLabels[d.name];
      }
      if (f.errors[d.name]) out.error = f.errors[d.name];
      return out;
    }),
  };
}

// Validates and saves; the form closes after a successful save.
export async function submitForm(formId?: string | null): Promise<{ record_id: string }> {
  const f = requireForm(formId);
  if (f.saving) throw new BusError(409, "The form is being saved");
  const errors = { ...validateRecord(f.entity, f.values), ...(await checkLookups(f.entity, f.values)) };
  if (Object.keys(errors).length > 0) {
    updateForm(f.form_id, { errors });
    throw new BusError(400, new ValidationError(errors).message);
  }
  updateForm(f.form_id, { saving: true });
  try {
    const id = await saveRecord(f.entity, f.record_id, f.values);
    removeForm(f.form_id);
    closePanel(f.form_id);
    toast.success(`${ENTITY_DEFS[f.entity].singular} saved`);
    return { record_id: id };
  } catch (e) {
    updateForm(f.form_id, { saving: false });
    if (e instanceof ValidationError) {
      updateForm(f.form_id, { errors: e.errors });
      throw new BusError(400, e.message);
    }
    throw e;
  }
}

// Closes without asking; a form with unsaved changes closes only with `discard`.
export function closeForm(formId?: string | null, discard = false): { form_id: string; closed: true } {
  const f = requireForm(formId);
  if (isDirty(f) && !discard) {
    throw new BusError(409, "The form has unsaved changes; pass discard: true to close it anyway");
  }
  removeForm(f.form_id);
  closePanel(f.form_id);
  return { form_id: f.form_id, closed: true };
}

// The user's close: asks before dropping unsaved changes.
export async function closeFormInteractive(formId: string): Promise<boolean> {
  const f = getForm(formId);
  if (!f) {
    closePanel(formId);
    return true;
  }
  if (isDirty(f)) {
    const ok = await confirm({
      title: `Discard changes to '${formTitle(f)}'?`,
      body: "The changes in this form have not been saved.",
      confirmLabel: "Discard",
      destructive: true,
    });
    if (!ok) return false;
  }
  removeForm(formId);
  closePanel(formId);
  return true;
}

export function renameFormPanel(f: FormState) {
  updatePanel(f.form_id, { title: formTitle(f) });
}
