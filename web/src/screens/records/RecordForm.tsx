// One record form, shown inside a floating or docked panel.
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { executeCommand } from "../../bus/registry";
import { errorText } from "../../host/ipc";
import { toast } from "../../shell/toast";
import { Button, Select, TextField, dateOrder, datePattern, parseTypedDate } from "../../ui";
import { type Entity, type FieldDef, ENTITY_DEFS } from "./entities";
import { labelOf, searchRecords } from "./data";
import { recordHint } from "./hints";
import { closeFormInteractive, setField, submitForm } from "./form-edit";
import { type FormState, forms, isDirty, lastFocusedForm, updateForm } from "./state";
import type { RecordRow } from "../../store/db";

function display(v: unknown): string {
  return v === null || v === undefined ? "" : String(v);
}

// The fields of a new record named by the text typed into a lookup.
export function namedValues(entity: Entity, name: string): Record<string, unknown> {
  const n = name.trim();
  if (entity === "contacts") {
    const space = n.indexOf(" ");
    return space < 0 ? { first_name: n } : { first_name: n.slice(0, space), last_name: n.slice(space + 1).trim() };
  }
  return entity === "companies" ? { name: n } : { title: n };
}

const companyName = (id: unknown) => labelOf("companies", id);

function LookupField({ form, def }: { form: FormState; def: FieldDef }) {
  const target = def.lookup!;
  const id = useId();
  const [text, setText] = useState<string | null>(null);
  const [hits, setHits] = useState<RecordRow[]>([]);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const seq = useRef(0);
  const shown = text ?? form.lookupLabels[def.name] ?? display(form.values[def.name]);
  const search = (q: string) => {
    const n = ++seq.current;
    void searchRecords(target, q, 8).then((r) => {
      if (n === seq.current) {
        setHits(r);
        setActive(0);
        setOpen(true);
      }
    });
  };
  const pick = (r: RecordRow | undefined) => {
    setOpen(false);
    setText(null);
    if (!r) return;
    setField(form.form_id, def.name, r.id).catch((e: unknown) =>
      updateForm(form.form_id, (f) => ({ errors: { ...f.errors, [def.name]: errorText(e) } })),
    );
  };
  // Nothing matches the typed name: a new record of the looked-up kind, in its own form.
  const typed = (text ?? "").trim();
  const create = () => {
    const name = typed;
    setOpen(false);
    setText(null);
    if (!name) return;
    // Through the registry, as the bus opens forms, so this panel does not import the module
    // that shows it.
    void executeCommand("form:open_new", { entity: target, values: namedValues(target, name) }).catch((e: unknown) => toast.error(errorText(e)));
  };
  const error = form.errors[def.name];
  const label = ENTITY_DEFS[target];
  return (
    <div class="field lookup">
      <label for={id}>
        {def.label}
        {def.required ? <span class="required"> *</span> : null}
      </label>
      <input
        id={id}
        class="input"
        name={def.name}
        role="combobox"
        autocomplete="off"
        aria-autocomplete="list"
        aria-expanded={open ? "true" : "false"}
        aria-controls={`${id}-list`}
        aria-activedescendant={open && hits[active] ? `${id}-${hits[active]!.id}` : open && typed ? `${id}-create` : undefined}
        aria-invalid={error ? "true" : undefined}
        placeholder={`Search ${label.plural.toLowerCase()}…`}
        value={shown}
        data-record-id={display(form.values[def.name])}
        onInput={(e) => {
          const q = e.currentTarget.value;
          setText(q);
          if (q === "") {
            void setField(form.form_id, def.name, null);
            setOpen(false);
          } else search(q);
        }}
        onFocus={() => shown === "" && search("")}
        onBlur={() => setTimeout(() => {
          setOpen(false);
          setText(null);
        }, 150)}
        onKeyDown={(e) => {
          if (!open) return;
          if (e.key === "ArrowDown") setActive(Math.min(hits.length - 1, active + 1));
          else if (e.key === "ArrowUp") setActive(Math.max(0, active - 1));
          else if (e.key === "Enter") {
            if (hits.length === 0 && typed) create();
            else pick(hits[active]);
          }
          else if (e.key === "Escape") setOpen(false);
          else return;
          e.preventDefault();
          e.stopPropagation();
        }}
      />
      {open ? (
        <ul class="lookup-list" id={`${id}-list`} role="listbox" aria-label={`${label.plural} matching`}>
          {hits.length === 0 && !typed ? <li class="secondary lookup-empty">No match</li> : null}
          {hits.length === 0 && typed ? (
            <li
              id={`${id}-create`}
              role="option"
              aria-selected="true"
              class="lookup-create"
              onMouseDown={(e) => {
                e.preventDefault();
                create();
              }}
            >
              Create '{typed}'
              <span class="lookup-hint">New {label.singular.toLowerCase()}</span>
            </li>
          ) : null}
          {hits.map((h, i) => {
            const hint = recordHint(target, h, companyName);
            return (
              <li
                key={h.id}
                id={`${id}-${h.id}`}
                role="option"
                aria-selected={i === active ? "true" : "false"}
                onMouseDown={(e) => {
                  e.preventDefault();
                  pick(h);
                }}
              >
                {label.label(h)}
                {hint ? <span class="lookup-hint">{hint}</span> : null}
              </li>
            );
          })}
        </ul>
      ) : null}
      {error ? (
        <span class="field-error" role="alert">
          {error}
        </span>
      ) : null}
    </div>
  );
}

// A date typed in the locale's order (or ISO), kept as "YYYY-MM-DD"; the text is read when
// the field is left or Enter is pressed.
function DateField({ form, def, onSet }: { form: FormState; def: FieldDef; onSet: (v: unknown) => unknown }) {
  const order = dateOrder(typeof navigator === "undefined" ? undefined : navigator.language);
  const [text, setText] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const value = display(form.values[def.name]);
  // Answers whether the text is a date (or empty).
  const commit = (): boolean => {
    if (text === null) return true;
    const iso = parseTypedDate(text, order);
    if (iso === null) {
      setProblem(`Type a date as ${datePattern(order)}, or as digits only`);
      return false;
    }
    setProblem(null);
    setText(null);
    if (iso !== value) void onSet(iso === "" ? null : iso);
    return true;
  };
  return (
    <TextField
      label={def.label}
      name={def.name}
      required={def.required}
      inputMode="numeric"
      placeholder={datePattern(order)}
      value={text ?? value}
      error={problem ?? form.errors[def.name] ?? null}
      onValue={(v) => setText(v)}
      onBlur={() => void commit()}
      onKeyDown={(e) => {
        // A text that is not a date keeps the form from saving.
        if (e.key === "Enter" && !commit()) e.preventDefault();
      }}
    />
  );
}

function Field({ form, def }: { form: FormState; def: FieldDef }) {
  const value = form.values[def.name];
  const error = form.errors[def.name] ?? null;
  const set = (v: unknown) =>
    setField(form.form_id, def.name, v).catch((e: unknown) =>
      updateForm(form.form_id, (f) => ({ values: { ...f.values, [def.name]: v }, errors: { ...f.errors, [def.name]: errorText(e) } })),
    );
  switch (def.type) {
    case "lookup":
      return <LookupField form={form} def={def} />;
    case "choice":
      return (
        <Select
          label={def.label}
          name={def.name}
          required={def.required}
          error={error}
          value={display(value)}
          options={[{ value: "", label: "—" }, ...(def.options ?? []).map((o) => ({ value: o, label: o[0]!.toUpperCase() + o.slice(1) }))]}
          onValue={(v) => void set(v)}
        />
      );
    case "date":
      return <DateField form={form} def={def} onSet={set} />;
    case "notes":
      return <TextField label={def.label} name={def.name} multiline value={display(value)} error={error} onValue={(v) => void set(v)} />;
    default: {
      const type =
        def.type === "email" ? "email" : def.type === "phone" ? "tel" : def.type === "number" || def.type === "currency" ? "number" : "text";
      return (
        <TextField
          label={def.label}
          name={def.name}
          type={type}
          required={def.required}
          step={def.type === "currency" ? "0.01" : undefined}
          value={display(value)}
          error={error}
          onValue={(v) => void set(v)}
        />
      );
    }
  }
}

function isLastField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement) || !target.matches("input, select, textarea")) return false;
  const form = target.closest("form");
  const fields = form ? [...form.querySelectorAll("input, select, textarea")] : [];
  return fields[fields.length - 1] === target;
}

export function RecordFormPanel({ panelId }: { panelId: string }) {
  const form = forms.value.find((f) => f.form_id === panelId);
  const box = useRef<HTMLFormElement>(null);
  useEffect(() => {
    box.current?.querySelector<HTMLElement>("input, select, textarea")?.focus();
  }, []);
  if (!form) return null;
  const def = ENTITY_DEFS[form.entity];
  const dirty = isDirty(form);
  const submit = () =>
    submitForm(form.form_id).catch((e: unknown) => {
      if (!(e instanceof Error && "status" in e && e.status === 400)) toast.error(errorText(e), { command: "form:submit" });
    });
  return (
    <form
      ref={box}
      class="record-form"
      data-form-id={form.form_id}
      data-entity={form.entity}
      aria-label={`${def.singular} form`}
      onFocusIn={() => {
        lastFocusedForm.value = form.form_id;
      }}
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
      onKeyDown={(e) => {
        if (e.ctrlKey && e.key.toLowerCase() === "s") {
          e.preventDefault();
          e.stopPropagation();
          void submit();
        } else if (e.key === "Escape" && !e.defaultPrevented) {
          // A clean form closes; a dirty one asks first (closeFormInteractive).
          e.preventDefault();
          e.stopPropagation();
          void closeFormInteractive(form.form_id);
        } else if (e.key === "Enter" && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.defaultPrevented && isLastField(e.target)) {
          // Enter in the last field saves, the notes' text area included (Shift+Enter
          // gives a new line there).
          e.preventDefault();
          void submit();
        }
      }}
    >
      {def.fields.map((f) => (
        <Field key={f.name} form={form} def={f} />
      ))}
      <div class="record-form-actions">
        <span class="secondary">{dirty ? "Unsaved changes" : form.record_id ? "Saved" : ""}</span>
        <span class="spacer" />
        <Button onClick={() => void closeFormInteractive(form.form_id)}>Close</Button>
        <Button type="submit" variant="primary" disabled={form.saving} title="Save (Ctrl+S)">
          {form.record_id ? "Save" : `Create ${def.singular.toLowerCase()}`}
        </Button>
      </div>
    </form>
  );
}
