// The records table: a window onto the native store. Rows have one fixed height, so the
// rows in view follow from the scroll position alone (no per-row layout state, whatever
// `total` is); only those are rendered, and the pager fetches the pages that hold them
// (plus a margin) and keeps a few, so 1,000,000 rows open, sort, filter and scroll like 1,000.
import { ArrowDown, ArrowUp } from "lucide-preact";
import { memo } from "preact/compat";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { errorText } from "../../host/ipc";
import { toast } from "../../shell/toast";
import type { RecordRow } from "../../store/db";
import { MAX_WIDTH, MIN_WIDTH, columnPrefs, setColumnWidth, visibleColumns, widthOf } from "./columns";
import { type Entity, type FieldDef, ENTITY_DEFS, coerceValue } from "./entities";
import { changeVersion, labelOf, updateCells } from "./data";
import { PAGE_SIZE, type RecordPager } from "./paging";
import { type TableState, updateTable } from "./state";

const SELECT_W = 36;
// The header and filter rows above the body (sticky, 32 px each).
const HEAD_H = 64;
// Rows rendered beyond those in view, on each side.
const OVERSCAN = 12;
// Rows fetched beyond those in view, on each side.
const MARGIN = PAGE_SIZE / 2;
// A range selection larger than this asks the store for too many pages at once.
const MAX_RANGE = 10000;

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

// The cell being edited; `failed` is the value the store or the field's rules refused
// (shown once, kept in the cell for correction).
type Editing = { id: string; field: string; value: string; failed?: string };

// "E-mail of 'Ada Lovelace': must be an e-mail address": the field as labelled and the
// record as the person knows it. The store's refusal starts with the field's name.
export function cellErrorText(entity: Entity, f: FieldDef, row: RecordRow | undefined, message: string): string {
  const what = row ? ENTITY_DEFS[entity].label(row) : ENTITY_DEFS[entity].singular.toLowerCase();
  const plain = message.startsWith(`${f.name}: `) ? message.slice(f.name.length + 2) : message;
  return `${f.label} of '${what}': ${plain}`;
}

interface RowHandlers {
  select: (i: number, e: { shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }) => void;
  startEdit: (i: number, col: number) => void;
  setActiveCol: (col: number) => void;
  setEditing: (e: Editing | null) => void;
  commitEdit: (how: "enter" | "blur") => Promise<void>;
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
      data-index={index}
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
          <div role="gridcell" class={`rcell editing ${editing.failed !== undefined ? "invalid" : ""}`} key={f.name} data-col={ci}>
            <input
              class="cell-input"
              aria-label={`Edit ${f.label}`}
              aria-invalid={editing.failed !== undefined ? "true" : undefined}
              value={editing.value}
              ref={(el) => {
                if (el && document.activeElement !== el) el.focus();
              }}
              onInput={(e) => h.setEditing({ ...editing, value: e.currentTarget.value })}
              onKeyDown={(e) => {
                if (e.key === "Enter") void h.commitEdit("enter");
                else if (e.key === "Escape") h.cancelEdit();
                else return;
                e.preventDefault();
                e.stopPropagation();
              }}
              onBlur={() => void h.commitEdit("blur")}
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

// A row whose page has not arrived yet: same height, no content.
function PendingRow({ index, start, height, template }: { index: number; start: number; height: number; template: string }) {
  return (
    <div role="row" aria-rowindex={index + 3} aria-busy="true" class="rrow pending" style={{ transform: `translateY(${start}px)`, gridTemplateColumns: template, height: `${height}px` }}>
      <div role="gridcell" class="rcell select-cell" />
      <div role="gridcell" class="rcell">
        <span class="skeleton" />
      </div>
    </div>
  );
}

// The header's resize handle: drag it, or focus it and use the arrow keys; a double
// click gives the column its default width again.
function ResizeHandle({ entity, f }: { entity: Entity; f: FieldDef }) {
  const startDrag = (e: PointerEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const el = e.currentTarget as HTMLElement;
    const x0 = e.clientX;
    const w0 = widthOf(entity, f);
    el.setPointerCapture?.(e.pointerId);
    const move = (m: PointerEvent) => setColumnWidth(entity, f.name, w0 + m.clientX - x0);
    const up = () => {
      el.removeEventListener("pointermove", move);
      el.removeEventListener("pointerup", up);
      el.removeEventListener("pointercancel", up);
    };
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerup", up);
    el.addEventListener("pointercancel", up);
  };
  const w = widthOf(entity, f);
  return (
    <div
      class="col-resize"
      role="separator"
      aria-orientation="vertical"
      aria-label={`Resize ${f.label}`}
      aria-valuenow={w}
      aria-valuemin={MIN_WIDTH}
      aria-valuemax={MAX_WIDTH}
      tabIndex={0}
      onPointerDown={startDrag}
      onDblClick={() => setColumnWidth(entity, f.name, null)}
      onKeyDown={(e) => {
        if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
        e.preventDefault();
        e.stopPropagation();
        setColumnWidth(entity, f.name, w + (e.key === "ArrowRight" ? 10 : -10));
      }}
    />
  );
}

export interface TableProps {
  entity: Entity;
  pager: RecordPager;
  total: number;
  state: TableState;
  onOpen: (row: RecordRow) => void;
  onFocusRow: (row: RecordRow | null) => void;
  onDelete: () => void;
}

export function RecordsTable({ entity, pager, total, state, onOpen, onFocusRow, onDelete }: TableProps) {
  // Widths and hidden columns; the same array while they are unchanged, so rows stay memoised.
  const prefs = columnPrefs.value[entity];
  const fields = useMemo(() => visibleColumns(entity), [entity, prefs]);
  const scrollRef = useRef<HTMLDivElement>(null);
  const [active, setActive] = useState(0);
  const [activeCol, setActiveCol] = useState(0);
  const [anchor, setAnchor] = useState<number | null>(null);
  const [editing, setEditing] = useState<Editing | null>(null);
  const committing = useRef(false);

  const widths = fields.map((f) => widthOf(entity, f));
  const template = `${SELECT_W}px ${widths.map((w) => `${w}px`).join(" ")}`;
  const totalWidth = SELECT_W + widths.reduce((n, w) => n + w, 0);

  const rowH = rowHeight();
  const [viewport, setViewport] = useState({ top: 0, height: 600 });
  const measure = () => {
    const el = scrollRef.current;
    if (el) setViewport({ top: el.scrollTop, height: el.clientHeight });
  };
  useLayoutEffect(() => {
    measure();
    const el = scrollRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // A new sort, filter or quick filter starts at the top.
  useLayoutEffect(() => {
    if (scrollRef.current) scrollRef.current.scrollTop = 0;
    measure();
    setActive(0);
    setAnchor(null);
    setEditing(null);
  }, [pager.key]);

  const firstShown = Math.max(0, Math.min(total - 1, Math.floor(viewport.top / rowH)));
  const lastShown = Math.max(0, Math.min(total - 1, Math.ceil((viewport.top + viewport.height) / rowH)));
  const items: { index: number; start: number }[] = [];
  if (total > 0) {
    for (let i = Math.max(0, firstShown - OVERSCAN); i <= Math.min(total - 1, lastShown + OVERSCAN); i++) items.push({ index: i, start: i * rowH });
  }
  // Fetch what is in view plus a margin; pages already here cost nothing.
  useEffect(() => {
    if (total > 0) void pager.ensure(Math.max(0, firstShown - MARGIN), Math.min(total - 1, lastShown + MARGIN));
  });

  // Scrolls just enough to show row i below the sticky header rows.
  const scrollToIndex = (i: number) => {
    const el = scrollRef.current;
    if (!el) return;
    const top = HEAD_H + i * rowH;
    if (top < el.scrollTop + HEAD_H) el.scrollTop = top - HEAD_H;
    else if (top + rowH > el.scrollTop + el.clientHeight) el.scrollTop = top + rowH - el.clientHeight;
  };

  const selected = useMemo(() => new Set(state.selection), [state.selection]);

  const rowsBetween = async (lo: number, hi: number): Promise<string[] | null> => {
    if (hi - lo + 1 > MAX_RANGE) {
      toast.info(`Select at most ${MAX_RANGE.toLocaleString()} rows at once`);
      return null;
    }
    return pager.idsBetween(lo, hi);
  };

  const focusRow = (i: number) => {
    const clamped = Math.max(0, Math.min(total - 1, i));
    setActive(clamped);
    scrollToIndex(clamped);
    const row = pager.rowAt(clamped);
    if (row) onFocusRow(row);
    else void pager.ensure(clamped, clamped).then(() => onFocusRow(pager.rowAt(clamped) ?? null));
  };

  const select = (i: number, e: { shiftKey: boolean; ctrlKey: boolean; metaKey: boolean }) => {
    const row = pager.rowAt(i);
    if (!row) return;
    if (e.shiftKey && anchor !== null) {
      const [a, b] = anchor < i ? [anchor, i] : [i, anchor];
      const keep = e.ctrlKey || e.metaKey;
      void rowsBetween(a, b).then((ids) => {
        if (!ids) return;
        const base = keep ? state.selection.filter((id) => !ids.includes(id)) : [];
        updateTable(entity, { selection: [...base, ...ids] });
      });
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

  // Saves the edited cell. A value the field's rules or the store refuse shows one
  // message naming the field and the record, and stays in the cell for correction;
  // leaving the cell with that same value again says nothing more.
  const commitEdit = async (how: "enter" | "blur") => {
    if (!editing || committing.current) return;
    const e = editing;
    if (how === "blur" && e.failed === e.value) return;
    const f = fields.find((x) => x.name === e.field);
    if (!f) {
      setEditing(null);
      return;
    }
    const row = rowById(e.id);
    const refuse = (message: string) => {
      setEditing({ ...e, failed: e.value });
      toast.error(cellErrorText(entity, f, row, message), { command: "table:set_cells", args: { record_id: e.id, column: f.name } });
    };
    const c = coerceValue(f, e.value);
    if (!c.ok) {
      refuse(c.error);
      return;
    }
    committing.current = true;
    try {
      await updateCells(entity, [{ record_id: e.id, column: f.name, value: c.value }]);
      setEditing(null);
      scrollRef.current?.focus();
    } catch (err) {
      refuse(errorText(err));
    } finally {
      committing.current = false;
    }
  };

  const rowById = (id: string): RecordRow | undefined => {
    for (const it of items) {
      const r = pager.rowAt(it.index);
      if (r?.id === id) return r;
    }
    return undefined;
  };

  const startEdit = (i: number, col: number) => {
    const row = pager.rowAt(i);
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
        next = total - 1;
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
      case "Enter": {
        const r = pager.rowAt(active);
        if (r) onOpen(r);
        e.preventDefault();
        return;
      }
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
          void rowsBetween(0, total - 1).then((ids) => ids && updateTable(entity, { selection: ids }));
          e.preventDefault();
        }
        return;
      default:
        return;
    }
    e.preventDefault();
    const target = Math.max(0, Math.min(total - 1, next));
    if (e.shiftKey) {
      const a = anchor ?? active;
      setAnchor(a);
      const [lo, hi] = a < target ? [a, target] : [target, a];
      void rowsBetween(lo, hi).then((ids) => ids && updateTable(entity, { selection: ids }));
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
  const activeRow = pager.rowAt(active);
  const def = ENTITY_DEFS[entity];
  const sort = state.sort;
  const allSelected = total > 0 && state.selection.length === total;
  return (
    <div class="rtable" data-entity={entity} data-row-count={total} data-query={pager.seq}>
      <div
        class="rtable-scroll"
        ref={scrollRef}
        tabIndex={0}
        onKeyDown={onKeyDown}
        onScroll={measure}
        role="grid"
        aria-label={def.plural}
        aria-rowcount={total + 2}
        aria-colcount={fields.length + 1}
        aria-multiselectable="true"
        aria-activedescendant={activeRow ? `row-${activeRow.id}` : undefined}
      >
        <div class="rtable-head" style={{ gridTemplateColumns: template, width: `${totalWidth}px` }} role="row" aria-rowindex={1}>
          <div role="columnheader" class="rcell select-cell">
            <input
              type="checkbox"
              aria-label="Select all rows"
              checked={allSelected}
              onChange={(e) => {
                if (!e.currentTarget.checked) updateTable(entity, { selection: [] });
                else void rowsBetween(0, total - 1).then((ids) => ids && updateTable(entity, { selection: ids }));
              }}
            />
          </div>
          {fields.map((f) => {
            const s = sort?.column === f.name ? sort.direction : null;
            return (
              <div
                key={f.name}
                role="columnheader"
                class="rcell rhead"
                data-column={f.name}
                aria-sort={s === "asc" ? "ascending" : s === "desc" ? "descending" : "none"}
              >
                <button
                  type="button"
                  class="sort-btn"
                  title={`Sort by ${f.label}`}
                  onClick={() => {
                    // asc, then desc, then unsorted
                    updateTable(entity, {
                      sort: s === "desc" ? null : { column: f.name, direction: s === "asc" ? "desc" : "asc" },
                    });
                  }}
                >
                  <span>{f.label}</span>
                  {s === "asc" ? <ArrowUp size={14} aria-hidden="true" /> : s === "desc" ? <ArrowDown size={14} aria-hidden="true" /> : null}
                </button>
                <ResizeHandle entity={entity} f={f} />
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
        <div class="rtable-body" role="rowgroup" style={{ height: `${total * rowH}px`, width: `${totalWidth}px` }}>
          {items.map((it) => {
            const row = pager.rowAt(it.index);
            if (!row) return <PendingRow key={`pending-${it.index}`} index={it.index} start={it.start} height={rowH} template={template} />;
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
                version={changeVersion.value}
              />
            );
          })}
        </div>
      </div>
    </div>
  );
}
