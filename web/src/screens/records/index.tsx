// The records workspace: one table per entity, with quick and per-column filters,
// sorting, selection, inline editing, CSV export and deletion; record forms open in
// floating panels that stay while the user moves to other screens.
import { Download, Plus, Trash2 } from "lucide-preact";
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../host/ipc";
import { navigate, openInNewWindow } from "../../shell/navigation";
import { details } from "../../shell/panels";
import type { ScreenProps } from "../../shell/screens";
import { toast } from "../../shell/toast";
import type { RecordRow } from "../../store/db";
import { Button, EmptyState, ErrorState, Spinner, Tabs } from "../../ui";
import { ENTITIES, ENTITY_DEFS, type Entity } from "./entities";
import {
  allRows,
  countRecords,
  dataVersion,
  ensureWithLookups,
  firstRows,
  getRecord,
  isLoaded,
  labelOf,
  primeLookups,
  startRecordsSync,
  viewRows,
} from "./data";
import { deleteSelected, exportActiveTable } from "./export";
import { openNewForm, openRecordForm } from "./forms";
import { createSampleData } from "./sample";
import { activeEntity, tableStates, updateTable } from "./state";
import { RecordsTable } from "./Table";
import { DealsViewSwitch } from "./ViewSwitch";
import "./records.css";
import "./board.css";

const PREVIEW_ROWS = 100;

// The details of one record, read again whenever the data changes (an edit here, in
// another window, over the bus), so the panel always shows the current values; a record
// that is gone clears the panel.
function RecordDetails({ entity, id }: { entity: Entity; id: string }) {
  const def = ENTITY_DEFS[entity];
  const [row, setRow] = useState<RecordRow | null>(null);
  const version = dataVersion.value;
  useEffect(() => {
    let live = true;
    void getRecord(entity, id).then((current) => {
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
    });
    return () => {
      live = false;
    };
  }, [entity, id, version]);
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

type Phase = { kind: "loading" } | { kind: "preview"; rows: RecordRow[] } | { kind: "ready" } | { kind: "error"; error: string };

export default function RecordsScreen(_: ScreenProps) {
  const entity = activeEntity.value ?? "contacts";
  const state = tableStates.value[entity];
  const def = ENTITY_DEFS[entity];
  const [phase, setPhase] = useState<Phase>({ kind: isLoaded(entity) ? "ready" : "loading" });
  const [attempt, setAttempt] = useState(0);
  void dataVersion.value; // re-render on every change of the data

  useEffect(() => {
    startRecordsSync();
    return () => {
      details.value = null;
    };
  }, []);

  // Another table: the other entity's record leaves the details panel.
  useEffect(() => {
    if (details.value?.subject?.entity !== entity) details.value = null;
  }, [entity]);

  useEffect(() => {
    let live = true;
    if (isLoaded(entity)) {
      void ensureWithLookups(entity).then(() => live && setPhase({ kind: "ready" }));
      return;
    }
    setPhase({ kind: "loading" });
    // The first rows (and the labels their lookups show) paint at once; the whole table
    // loads after that paint, in chunks, and sorting and filters wait for it.
    const painted = () =>
      new Promise<void>((resolve) => {
        const t = setTimeout(resolve, 100); // no frames while the window is hidden
        requestAnimationFrame(() =>
          setTimeout(() => {
            clearTimeout(t);
            resolve();
          }, 0),
        );
      });
    void firstRows(entity, PREVIEW_ROWS)
      .then(async (rows) => {
        await primeLookups(entity, rows).catch(() => {});
        if (live && !isLoaded(entity)) setPhase({ kind: "preview", rows });
      })
      .catch(() => {})
      .then(painted)
      .then(() => ensureWithLookups(entity))
      .then(
        () => live && setPhase({ kind: "ready" }),
        (e: unknown) => live && setPhase({ kind: "error", error: errorText(e) }),
      );
    return () => {
      live = false;
    };
  }, [entity, attempt]);

  const complete = phase.kind === "ready";
  const rows = complete ? viewRows(entity, state) : phase.kind === "preview" ? phase.rows : [];
  const total = complete ? allRows(entity).length : null;

  const openRow = (row: RecordRow) => void openRecordForm(entity, row.id).catch((e: unknown) => toast.error(errorText(e)));

  let body;
  if (phase.kind === "error") {
    body = <ErrorState title={`${def.plural} could not be loaded`} error={phase.error} hint="The local record store did not answer." onRetry={() => setAttempt(attempt + 1)} />;
  } else if (phase.kind === "loading") {
    body = <Spinner label={`Loading ${def.plural.toLowerCase()}`} />;
  } else if (complete && total === 0) {
    body = (
      <EmptyState
        title={`No ${def.plural.toLowerCase()} yet`}
        action={
          <div class="toolbar">
            <Button variant="primary" onClick={() => openNewForm(entity)}>
              New {def.singular.toLowerCase()}
            </Button>
            <Button
              onClick={() =>
                void countRecords("contacts").then(async (n) => {
                  if (n > 0) toast.info("The store already holds records");
                  else await createSampleData();
                })
              }
            >
              Create sample records
            </Button>
          </div>
        }
      >
        Create one, or fill the store with 1,000 sample contacts, their companies and deals.
      </EmptyState>
    );
  } else {
    body = (
      <RecordsTable
        entity={entity}
        rows={rows}
        state={state}
        complete={complete}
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
          disabled={!complete}
          onInput={(e) => updateTable(entity, { quick: e.currentTarget.value })}
        />
        <Button variant="primary" onClick={() => openNewForm(entity)}>
          <Plus size={16} aria-hidden="true" /> New {def.singular.toLowerCase()}
        </Button>
        <Button onClick={() => void exportActiveTable()} disabled={!complete} title="Export the rows as filtered and sorted">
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
        {complete ? `${rows.length.toLocaleString()} of ${total?.toLocaleString()} ${def.plural.toLowerCase()}` : "Loading…"}
        {state.selection.length > 0 ? ` · ${state.selection.length.toLocaleString()} selected` : ""}
      </div>
    </div>
  );
}
