// The records table: TanStack table-core keeps the column model and the sort state,
// virtual-core renders only the rows in view, so 100,000 rows scroll like 100.
import { createTable, getCoreRowModel, type ColumnDef, type SortingState, type Updater } from "@tanstack/table-core";
import { Virtualizer, elementScroll, observeElementOffset, observeElementRect } from "@tanstack/virtual-core";
import { ArrowDown, ArrowUp } from "lucide-preact";
import { memo } from "preact/compat";
import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import { errorText } from "../../host/ipc";
import { toast } from "../../shell/toast";
import type { RecordRow } from "../../store/db";
import { type Entity, type FieldDef, ENTITY_DEFS, coerceValue, columnsOf } from "./entities";
import { dataVersion, labelOf, updateCells } from "./data";
import { type TableState, updateTable } from "./state";

const SELECT_W = 36;

function cellText(f: FieldDef, row: RecordRow): string {
  const v = row[f.name];
  if (v === null || v === undefined) return "";
  if (f.type === "lookup" && f.lookup) return labelOf(f.lookup, v);
  if (f.type === "currency" && typeof v === "number") return v.toLocaleString(undefined, { minimumFractionDigits: 0, maximumFractionDigits: 2 });
  return String(v);
}

function rowHeight(): number {
  return document.documentElement.dataset.density === "compact" ? 28 : 32;
}

type Editing = { id: string; field: string; value: string };

interface RowHandlers {
  select: (i: number, e: { shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }) => void;
  startEdit: (i: number, col: number) => void;
  setActiveCol: (col: number) => void;
  setEditing: (e: Editing | null) => void;
  commitEdit: () => Promise<void>;
  cancelEdit: () => void;
}

interface RowProps {
  row: RecordRow;
  index: number;
  start: number;
  height: number;
  template: string;
  fields: readonly FieldDef[];
  selected: boolean;
  // The active cell's column when this is the active row, else -1.
  activeCol: number;
  editing: Editing | null;
  selectLabel: string;
  handlers: RowHandlers;
  // The store's change counter: lookup labels may change without the row itself changing.
  version: number;
}

// One table row. Memoised on its props, so a scroll frame renders only the rows that come
// into view instead of every row on screen.
const TableRow = memo(function TableRow({ row, index, start, height, template, fields, selected: isSel, activeCol, editing, selectLabel, handlers: h }: RowProps) {
  const active = activeCol >= 0;
  return (
    <div
      id={`row-${row.id}`}
      role="row"
      aria-rowindex={index + 3}
      aria-selected={isSel ? "true" : "false"}
      class={`rrow ${isSel ? "selected" : ""} ${active ? "active" : ""}`}
      data-record-id={row.id}
      style={{ transform: `translateY(${start}px)`, gridTemplateColumns: template, height: `${height}px` }}
      onMouseDown={(e) => {
        if (e.button !== 0 || (e.target instanceof Element && e.target.closest("input"))) return;
        if (e.shiftKey) e.preventDefault();
        h.select(index, e);
      }}
      onDblClick={(e) => {
        const cell = e.target instanceof Element ? e.target.closest<HTMLElement>("[data-col]") : null;
        h.startEdit(index, Number(cell?.dataset.col ?? 0));
      }}
    >
      <div role="gridcell" class="rcell select-cell">
        <input type="checkbox" tabIndex={-1} aria-label={selectLabel} checked={isSel} onChange={() => h.select(index, { shiftKey: false, ctrlKey: true, metaKey: false })} />
      </div>
      {fields.map((f, ci) =>
        editing && editing.field === f.name ? (
          <div role="gridcell" class="rcell editing" key={f.name} data-col={ci}>
            <input
              class="cell-input"
              aria-label={`Edit ${f.label}`}
              value={editing.value}
              ref={(el) => el?.focus()}
              onInput={(e) => h.setEditing({ ...editing, value: e.currentTarget.value })}
              onKeyDown={(e) => {
                if (e.key === "Enter") void h.commitEdit();
                else if (e.key === "Escape") h.cancelEdit();
                else return;
                e.preventDefault();
                e.stopPropagation();
              }}
              onBlur={() => void h.commitEdit()}
            />
          </div>
        ) : (
          <div
            role="gridcell"
            class={`rcell ${f.type === "number" || f.type === "currency" ? "num" : ""} ${active && ci === activeCol ? "active-cell" : ""}`}
            key={f.name}
            data-col={ci}
            data-field={f.name}
            onMouseDown={() => h.setActiveCol(ci)}
          >
            {cellText(f, row)}
          </div>
        ),
      )}
    </div>
  );
});

export interface TableProps {
  entity: Entity;
  rows: readonly RecordRow[];
  state: TableState;
  // false while only the first rows are shown (sorting and filtering wait for the rest).
  complete: boolean;
  onOpen: (row: RecordRow) => void;
  onFocusRow: (row: RecordRow | null) => void;
  onDelete: () => void;
}

export function RecordsTable({ entity, rows, state, complete, onOpen, onFocusRow, onDelete }: TableProps) {
  const fields = useMemo(() => columnsOf(entity), [entity]);
  const scrollRef = useRef<HTMLDivElement>(null);
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const [active, setActive] = useState(0);
  const [activeCol, setActiveCol] = useState(0);
  const [anchor, setAnchor] = useState<number | null>(null);
  const [editing, setEditing] = useState<Editing | null>(null);

  // The column model and sort state through table-core; rows stay ours (already sorted).
  const sorting: SortingState = state.sort ? [{ id: state.sort.column, desc: state.sort.direction === "desc" }] : [];
  const table = useMemo(() => {
    const columns: ColumnDef<RecordRow>[] = fields.map((f) => ({ id: f.name, header: f.label, accessorFn: (r) => r[f.name], size: f.width ?? 140 }));
    return createTable<RecordRow>({
      data: [],
      columns,
      getCoreRowModel: getCoreRowModel(),
      manualSorting: true,
      manualFiltering: true,
      state: { sorting: [] },
      onStateChange: () => {},
      renderFallbackValue: null,
    });
  }, [fields]);
  table.setOptions((prev) => ({
    ...prev,
    state: { ...table.initialState, sorting },
    onSortingChange: (u: Updater<SortingState>) => {
      const next = typeof u === "function" ? u(sorting) : u;
      const s = next[0];
      updateTable(entity, { sort: s ? { column: s.id, direction: s.desc ? "desc" : "asc" } : null });
    },
  }));
  const headers = table.getHeaderGroups()[0]?.headers ?? [];
  const template = `${SELECT_W}px ${headers.map((h) => `${h.getSize()}px`).join(" ")}`;
  const totalWidth = SELECT_W + headers.reduce((n, h) => n + h.getSize(), 0);

  const rowH = rowHeight();
  // A stable size function: a new one on every render makes the virtualizer re-measure all
  // rows (100,000 of them) on every scroll frame.
  const estimateSize = useCallback(() => rowH, [rowH]);
  const [virt] = useState(
    () =>
      new Virtualizer<HTMLDivElement, Element>({
        count: rows.length,
        getScrollElement: () => scrollRef.current,
        estimateSize,
        overscan: 12,
        observeElementRect,
        observeElementOffset,
        scrollToFn: elementScroll,
        onChange: () => rerender(0),
      }),
  );
  virt.setOptions({ ...virt.options, count: rows.length, estimateSize });
  useLayoutEffect(() => virt._didMount(), []);
  useLayoutEffect(() => virt._willUpdate());
  useEffect(() => {
    virt.measure();
  }, [rowH]);

  const selected = useMemo(() => new Set(state.selection), [state.selection]);
  useEffect(() => {
    setActive(0);
    setAnchor(null);
    setEditing(null);
  }, [entity]);

  const focusRow = (i: number) => {
    const clamped = Math.max(0, Math.min(rows.length - 1, i));
    setActive(clamped);
    virt.scrollToIndex(clamped);
    onFocusRow(rows[clamped] ?? null);
  };

  const select = (i: number, e: { shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }) => {
    const row = rows[i];
    if (!row) return;
    if (e.shiftKey && anchor !== null) {
      const [a, b] = anchor < i ? [anchor, i] : [i, anchor];
      const ids = rows.slice(a, b + 1).map((r) => r.id);
      const base = e.ctrlKey || e.metaKey ? state.selection.filter((id) => !ids.includes(id)) : [];
      updateTable(entity, { selection: [...base, ...ids] });
    } else if (e.ctrlKey || e.metaKey) {
      updateTable(entity, { selection: selected.has(row.id) ? state.selection.filter((id) => id !== row.id) : [...state.selection, row.id] });
      setAnchor(i);
    } else {
      updateTable(entity, { selection: [row.id] });
      setAnchor(i);
    }
    setActive(i);
    onFocusRow(row);
  };

  const commitEdit = async () => {
    if (!editing) return;
    const f = fields.find((x) => x.name === editing.field);
    const e = editing;
    setEditing(null);
    scrollRef.current?.focus();
    if (!f) return;
    const c = coerceValue(f, e.value);
    if (!c.ok) {
      toast.error(`${f.label} ${c.error}`);
      return;
    }
    try {
      await updateCells(entity, [{ record_id: e.id, column: f.name, value: c.value }]);
    } catch (err) {
      toast.error(errorText(err), { command: "table:set_cells", args: { record_id: e.id, column: f.name } });
    }
  };

  const startEdit = (i: number, col: number) => {
    const row = rows[i];
    const f = fields[col];
    if (!row || !f || f.type === "lookup") {
      if (row) onOpen(row);
      return;
    }
    setEditing({ id: row.id, field: f.name, value: row[f.name] === null || row[f.name] === undefined ? "" : String(row[f.name]) });
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (editing) return;
    const page = Math.max(1, Math.floor((scrollRef.current?.clientHeight ?? 320) / rowH) - 1);
    let next: number;
    switch (e.key) {
      case "ArrowDown":
        next = active + 1;
        break;
      case "ArrowUp":
        next = active - 1;
        break;
      case "PageDown":
        next = active + page;
        break;
      case "PageUp":
        next = active - page;
        break;
      case "Home":
        next = 0;
        break;
      case "End":
        next = rows.length - 1;
        break;
      case "ArrowRight":
        setActiveCol(Math.min(fields.length - 1, activeCol + 1));
        e.preventDefault();
        return;
      case "ArrowLeft":
        setActiveCol(Math.max(0, activeCol - 1));
        e.preventDefault();
        return;
      case " ":
        select(active, { shiftKey: false, ctrlKey: true, metaKey: false });
        e.preventDefault();
        return;
      case "Enter":
        if (rows[active]) onOpen(rows[active]);
        e.preventDefault();
        return;
      case "F2":
        startEdit(active, activeCol);
        e.preventDefault();
        return;
      case "Delete":
        onDelete();
        e.preventDefault();
        return;
      case "a":
        if (e.ctrlKey) {
          updateTable(entity, { selection: rows.map((r) => r.id) });
          e.preventDefault();
        }
        return;
      default:
        return;
    }
    e.preventDefault();
    const target = Math.max(0, Math.min(rows.length - 1, next));
    if (e.shiftKey) {
      const a = anchor ?? active;
      setAnchor(a);
      const [lo, hi] = a < target ? [a, target] : [target, a];
      updateTable(entity, { selection: rows.slice(lo, hi + 1).map((r) => r.id) });
    }
    focusRow(target);
  };

  // One stable object whose members are refreshed each render: rows re-render only when
  // their own props change, not on every scroll frame.
  const [handlers] = useState(() => ({}) as RowHandlers);
  Object.assign(handlers, {
    select,
    startEdit,
    setActiveCol,
    setEditing,
    commitEdit,
    cancelEdit: () => {
      setEditing(null);
      scrollRef.current?.focus();
    },
  });
  const items = virt.getVirtualItems();
  const activeRow = rows[active];
  const def = ENTITY_DEFS[entity];
  return (
    <div class="rtable" data-entity={entity} data-row-count={rows.length}>
      <div
        class="rtable-scroll"
        ref={scrollRef}
        tabIndex={0}
        onKeyDown={onKeyDown}
        role="grid"
        aria-label={def.plural}
        aria-rowcount={rows.length + 2}
        aria-colcount={fields.length + 1}
        aria-multiselectable="true"
        aria-activedescendant={activeRow ? `row-${activeRow.id}` : undefined}
      >
        <div class="rtable-head" style={{ gridTemplateColumns: template, width: `${totalWidth}px` }} role="row" aria-rowindex={1}>
          <div role="columnheader" class="rcell select-cell">
            <input
              type="checkbox"
              aria-label="Select all rows"
              checked={rows.length > 0 && state.selection.length === rows.length}
              onChange={(e) => updateTable(entity, { selection: e.currentTarget.checked ? rows.map((r) => r.id) : [] })}
            />
          </div>
          {headers.map((h) => {
            const s = h.column.getIsSorted();
            return (
              <div
                key={h.id}
                role="columnheader"
                class="rcell rhead"
                data-column={h.id}
                aria-sort={s === "asc" ? "ascending" : s === "desc" ? "descending" : "none"}
              >
                <button
                  type="button"
                  class="sort-btn"
                  disabled={!complete}
                  title={`Sort by ${String(h.column.columnDef.header)}`}
                  onClick={() => {
                    // asc, then desc, then unsorted
                    if (s === "desc") updateTable(entity, { sort: null });
                    else h.column.toggleSorting(s === "asc");
                  }}
                >
                  <span>{String(h.column.columnDef.header)}</span>
                  {s === "asc" ? <ArrowUp size={14} aria-hidden="true" /> : s === "desc" ? <ArrowDown size={14} aria-hidden="true" /> : null}
                </button>
              </div>
            );
          })}
        </div>
        <div class="rtable-filters" style={{ gridTemplateColumns: template, width: `${totalWidth}px` }} role="row" aria-rowindex={2}>
          <div role="gridcell" class="rcell select-cell" />
          {fields.map((f) => (
            <div role="gridcell" class="rcell" key={f.name}>
              <input
                class="input filter-input"
                aria-label={`Filter ${f.label}`}
                placeholder="Filter"
                disabled={!complete}
                data-filter={f.name}
                value={state.filters.find((x) => x.column === f.name)?.value ?? ""}
                onInput={(e) => {
                  const v = e.currentTarget.value;
                  const others = state.filters.filter((x) => x.column !== f.name);
                  updateTable(entity, { filters: v === "" ? others : [...others, { column: f.name, value: v }] });
                }}
              />
            </div>
          ))}
        </div>
        <div class="rtable-body" role="rowgroup" style={{ height: `${virt.getTotalSize()}px`, width: `${totalWidth}px` }}>
          {items.map((it) => {
            const row = rows[it.index];
            if (!row) return null;
            return (
              <TableRow
                key={row.id}
                row={row}
                index={it.index}
                start={it.start}
                height={rowH}
                template={template}
                fields={fields}
                selected={selected.has(row.id)}
                activeCol={it.index === active ? activeCol : -1}
                editing={editing && editing.id === row.id ? editing : null}
                selectLabel={`Select ${def.label(row)}`}
                handlers={handlers}
                version={dataVersion.value}
              />
            );
          })}
        </div>
      </div>
    </div>
  );
}
