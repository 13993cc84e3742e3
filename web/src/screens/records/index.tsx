// The records workspace: one table per entity, with quick and per-column filters,
// sorting, selection, inline editing, CSV export and deletion; record forms open in
// floating panels that stay while the user moves to other screens.
import { Columns3, Download, Plus, Trash2, Upload } from "lucide-preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { executeCommand } from "../../bus/registry";
import { errorText } from "../../host/ipc";
import { navigate, openInNewWindow } from "../../shell/navigation";
import { details } from "../../shell/panels";
import type { ScreenProps } from "../../shell/screens";
import { toast } from "../../shell/toast";
import type { RecordRow } from "../../store/db";
import { Button, EmptyState, ErrorState, Spinner, Tabs } from "../../ui";
import { columnPrefs, setColumnHidden } from "./columns";
import { ENTITIES, ENTITY_DEFS, type Entity, columnsOf } from "./entities";
import { dataVersion, ensureStarted, getRecord, labelOf, onRecordsChanged, pagerFor } from "./data";
import { deleteSelected, exportActiveTable, importCsvFile } from "./export";
import { openNewForm, openRecordForm } from "./forms";
import { activeEntity, tableStates, updateTable } from "./state";
import { RecordsTable } from "./Table";
import { DealsViewSwitch } from "./ViewSwitch";
import "./records.css";
import "./board.css";

// The details of one record, read again whenever the store changes it (an edit here, in
// another window, over the bus), so the panel always shows the current values; a record
// that is gone clears the panel.
function RecordDetails({ entity, id }: { entity: Entity; id: string }) {
  const def = ENTITY_DEFS[entity];
  const [row, setRow] = useState<RecordRow | null>(null);
  useEffect(() => {
    let live = true;
    const read = () =>
      void getRecord(entity, id).then(
        (current) => {
          if (!live) return;
          const d = details.value;
          const mine = d?.subject?.entity === entity && d.subject.record_id === id;
          if (!current) {
            if (mine) details.value = null;
            return;
          }
          setRow(current);
          const title = def.label(current);
          if (mine && d.title !== title) details.value = { ...d, title };
        },
        () => {},
      );
    read();
    const stop = onRecordsChanged((e, ids) => {
      if (e !== entity && !def.fields.some((f) => f.lookup === e)) return;
      if (e === entity && ids.length > 0 && !ids.includes(id)) return;
      read();
    });
    return () => {
      live = false;
      stop();
    };
  }, [entity, id]);
  if (!row) return <Spinner label="Loading the record" />;
  return (
    <div class="record-details" data-record={id}>
      <dl>
        {def.fields.map((f) => {
          const v = row[f.name];
          const text = v === null || v === undefined || v === "" ? "—" : f.lookup ? labelOf(f.lookup, v) : String(v);
          return (
            <div key={f.name} class="detail-row">
              <dt>{f.label}</dt>
              <dd class={f.type === "notes" ? "notes" : ""}>{text}</dd>
            </div>
          );
        })}
      </dl>
      <div class="toolbar">
        <Button small variant="primary" onClick={() => void openRecordForm(entity, row.id)}>
          Edit
        </Button>
        <Button small onClick={() => void openInNewWindow(`/records/${entity}/${encodeURIComponent(row.id)}`)}>
          Open in new window
        </Button>
      </div>
    </div>
  );
}

function showDetails(entity: Entity, row: RecordRow | null) {
  details.value = row
    ? {
        screen: "records",
        title: ENTITY_DEFS[entity].label(row),
        subject: { entity, record_id: row.id },
        body: () => <RecordDetails key={`${entity}/${row.id}`} entity={entity} id={row.id} />,
      }
    : null;
}

// Which columns the table shows; remembered per entity.
function ColumnsMenu({ entity }: { entity: Entity }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const hidden = new Set(columnPrefs.value[entity].hidden);
  useEffect(() => {
    if (!open) return;
    box.current?.querySelector<HTMLInputElement>("input")?.focus();
    const away = (e: MouseEvent) => {
      if (!(e.target instanceof Node) || !box.current?.parentElement?.contains(e.target)) setOpen(false);
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [open]);
  return (
    <div class="columns-menu">
      <button
        ref={button}
        type="button"
        class="btn"
        aria-haspopup="true"
        aria-expanded={open ? "true" : "false"}
        title="Choose the columns shown"
        onClick={() => setOpen(!open)}
      >
        <Columns3 size={16} aria-hidden="true" /> Columns
      </button>
      {open ? (
        <div
          ref={box}
          class="columns-popover"
          role="group"
          aria-label="Columns shown"
          onKeyDown={(e) => {
            if (e.key !== "Escape") return;
            e.preventDefault();
            e.stopPropagation();
            setOpen(false);
            button.current?.focus();
          }}
        >
          {columnsOf(entity).map((f) => (
            <label key={f.name} class="columns-option">
              <input type="checkbox" data-column={f.name} checked={!hidden.has(f.name)} onChange={(e) => setColumnHidden(entity, f.name, !e.currentTarget.checked)} />
              {f.label}
            </label>
          ))}
        </div>
      ) : null}
    </div>
  );
}

export default function RecordsScreen(_: ScreenProps) {
  const entity = activeEntity.value ?? "contacts";
  const state = tableStates.value[entity];
  const def = ENTITY_DEFS[entity];
  void dataVersion.value; // re-render when pages arrive and when the store changes
  const pager = pagerFor(entity, state);

  useEffect(() => {
    void ensureStarted();
    return () => {
      details.value = null;
    };
  }, []);

  // Another table: the other entity's record leaves the details panel.
  useEffect(() => {
    if (details.value?.subject?.entity !== entity) details.value = null;
  }, [entity]);

  // The first page (and the count) of a new query; the table asks for the rest.
  useEffect(() => {
    void pager.ensure(0, 0);
  });

  const total = pager.total;
  const filtered = state.quick.trim() !== "" || state.filters.some((f) => f.value !== "");
  const openRow = (row: RecordRow) => void openRecordForm(entity, row.id).catch((e: unknown) => toast.error(errorText(e)));

  let body;
  if (pager.error !== null) {
    body = <ErrorState title={`${def.plural} could not be loaded`} error={pager.error} hint="The local record store did not answer." onRetry={() => pager.retry()} />;
  } else if (total === null) {
    body = <Spinner label={`Loading ${def.plural.toLowerCase()}`} />;
  } else if (total === 0 && !filtered) {
    body = (
      <EmptyState
        title={`No ${def.plural.toLowerCase()} yet`}
        action={
          <div class="toolbar">
            <Button variant="primary" onClick={() => openNewForm(entity)}>
              New {def.singular.toLowerCase()}
            </Button>
            <Button onClick={() => void executeCommand("records:sample_data", {}, { timeoutMs: Infinity }).catch((e: unknown) => toast.error(errorText(e)))}>
              Create sample records
            </Button>
          </div>
        }
      >
        Create one, import a CSV file, or fill the store with 1,000 sample contacts, their companies and deals.
      </EmptyState>
    );
  } else {
    body = (
      <RecordsTable
        entity={entity}
        pager={pager}
        total={total}
        state={state}
        onOpen={openRow}
        onFocusRow={(r) => showDetails(entity, r)}
        onDelete={() => void deleteSelected()}
      />
    );
  }

  return (
    <div class="screen records" data-entity={entity}>
      <div class="screen-head records-head">
        <h1>Records</h1>
        <Tabs
          label="Entities"
          value={entity}
          onChange={(id) => navigate(`/records/${id}`)}
          tabs={ENTITIES.map((e) => ({ id: e, label: ENTITY_DEFS[e].plural }))}
        />
        {entity === "deals" ? <DealsViewSwitch current="table" /> : null}
        <span class="spacer" />
        <input
          class="input quick-filter"
          type="search"
          aria-label={`Search ${def.plural.toLowerCase()}`}
          placeholder={`Search ${def.plural.toLowerCase()}…`}
          value={state.quick}
          onInput={(e) => updateTable(entity, { quick: e.currentTarget.value })}
        />
        <Button variant="primary" onClick={() => openNewForm(entity)}>
          <Plus size={16} aria-hidden="true" /> New {def.singular.toLowerCase()}
        </Button>
        <ColumnsMenu entity={entity} />
        <Button onClick={() => void importCsvFile(entity)} title={`Import ${def.plural.toLowerCase()} from a CSV file`}>
          <Upload size={16} aria-hidden="true" /> Import CSV
        </Button>
        <Button onClick={() => void exportActiveTable()} disabled={total === null} title="Export the rows as filtered and sorted">
          <Download size={16} aria-hidden="true" /> Export CSV
        </Button>
        <Button variant="ghost" onClick={() => void deleteSelected()} disabled={state.selection.length === 0} title="Delete the selected records (Delete)">
          <Trash2 size={16} aria-hidden="true" /> Delete
        </Button>
      </div>
      <div class="records-body" role="tabpanel" aria-label={def.plural}>
        {body}
      </div>
      <div class="records-foot secondary" aria-live="polite">
        {total === null ? "Loading…" : `${total.toLocaleString()} ${total === 1 ? def.singular.toLowerCase() : def.plural.toLowerCase()}${filtered ? " match" : ""}`}
        {state.selection.length > 0 ? ` · ${state.selection.length.toLocaleString()} selected` : ""}
      </div>
    </div>
  );
}
