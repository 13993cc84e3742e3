// The vault's file tree: a virtual list (only the rows in view exist in the page, so a
// folder of 100,000 entries costs no more than one of 100), keyboard navigable as an
// ARIA tree, with drag-and-drop moves and drops from the file manager.
import {
  elementScroll,
  observeElementOffset,
  observeElementRect,
  Virtualizer,
  type VirtualizerOptions,
} from "@tanstack/virtual-core";
import { ChevronDown, ChevronRight, File, FileImage, FileText, Folder, FolderOpen } from "lucide-preact";
import { useEffect, useLayoutEffect, useMemo, useReducer, useRef } from "preact/hooks";

import type { VaultModel } from "./model";
import { dirName, fileKind } from "./paths";
import type { TreeRow } from "./tree";

const ROW_HEIGHT = 28;
export const TREE_DRAG_TYPE = "application/x-tessaryn-vault-path";

function rowId(path: string): string {
  // Element ids from paths: any character outside [A-Za-z0-9_-] becomes its code.
  return `vault-row-${path.replace(/[^A-Za-z0-9_-]/g, (c) => `.${c.charCodeAt(0).toString(36)}`)}`;
}

function useVirtual(count: number, scroll: { current: HTMLDivElement | null }) {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const virtualizer = useMemo(
    () =>
      new Virtualizer<HTMLDivElement, Element>({
        count,
        getScrollElement: () => scroll.current,
        estimateSize: () => ROW_HEIGHT,
        overscan: 12,
        observeElementRect,
        observeElementOffset,
        scrollToFn: elementScroll,
        onChange: () => rerender(0),
      }),
    [],
  );
  const options: VirtualizerOptions<HTMLDivElement, Element> = {
    ...virtualizer.options,
    count,
    getScrollElement: () => scroll.current,
    estimateSize: () => ROW_HEIGHT,
  };
  virtualizer.setOptions(options);
  useLayoutEffect(() => virtualizer._didMount(), [virtualizer]);
  useLayoutEffect(() => virtualizer._willUpdate());
  return virtualizer;
}

// Where the vault screen asks which folder a file dropped from the file manager goes into.
export type DropFolderAt = (x: number, y: number) => string | null;

export interface TreeProps {
  model: VaultModel;
  // Filled by the tree with its DropFolderAt while it is shown.
  dropFolderAt?: { current: DropFolderAt | null };
  selected: string | null;
  openPath: string | null;
  dropTarget: string | null;
  // The entry cut with Ctrl+X (drawn dimmed until pasted).
  cut?: string | null;
  onSelect(path: string): void;
  onOpen(row: TreeRow, newTab?: boolean): void;
  onCut?(path: string): void;
  // Ctrl+V: the selected row (its folder) receives the cut entry; null means the top.
  onPaste?(target: string | null): void;
  onRename(path: string): void;
  onDelete(path: string): void;
  onMove(src: string, destDir: string): void;
}

export function Tree({ model, selected, openPath, dropTarget, dropFolderAt, cut, onSelect, onOpen, onRename, onDelete, onMove, onCut, onPaste }: TreeProps) {
  const rows = model.rows.value;
  const root = model.folders.value.get(model.root);
  const scroll = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtual(rows.length, scroll);

  // The drop folder comes from the tree's own rows and geometry, never from attributes
  // found at the point: the point must hit the tree itself (nothing drawn over it), the
  // row under it is looked up in the model, a file row means its folder, and the space
  // below the last row means the vault's root.
  useEffect(() => {
    if (!dropFolderAt) return;
    const at: DropFolderAt = (x, y) => {
      const tree = scroll.current;
      const hit = document.elementFromPoint(x, y);
      if (!tree || !list.current || !hit || !tree.contains(hit)) return null;
      const offset = y - list.current.getBoundingClientRect().top;
      const item = virtualizer.getVirtualItems().find((i) => offset >= i.start && offset < i.end);
      const row = item ? model.rows.value[item.index] : undefined;
      if (!row) return model.root;
      return row.entry.isDirectory ? row.entry.path : dirName(row.entry.path);
    };
    dropFolderAt.current = at;
    return () => {
      if (dropFolderAt.current === at) dropFolderAt.current = null;
    };
  }, [dropFolderAt, model, virtualizer]);
  const selectedIndex = selected ? rows.findIndex((r) => r.entry.path === selected) : -1;

  useEffect(() => {
    if (selectedIndex >= 0) virtualizer.scrollToIndex(selectedIndex, { align: "auto" });
  }, [selectedIndex, virtualizer]);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.ctrlKey && !e.altKey && !e.shiftKey && (e.key === "x" || e.key === "v")) {
      if (e.key === "x" && selected) onCut?.(selected);
      else if (e.key === "v") onPaste?.(selected);
      e.preventDefault();
      return;
    }
    if (rows.length === 0) return;
    const i = selectedIndex < 0 ? 0 : selectedIndex;
    const row = rows[i]!;
    const go = (n: number) => {
      const r = rows[Math.max(0, Math.min(rows.length - 1, n))];
      if (r) onSelect(r.entry.path);
    };
    switch (e.key) {
      case "ArrowDown":
        go(selectedIndex < 0 ? 0 : i + 1);
        break;
      case "ArrowUp":
        go(i - 1);
        break;
      case "Home":
        go(0);
        break;
      case "End":
        go(rows.length - 1);
        break;
      case "PageDown":
        go(i + 20);
        break;
      case "PageUp":
        go(i - 20);
        break;
      case "ArrowRight":
        if (row.entry.isDirectory && !row.expanded) model.toggle(row.entry.path, true);
        else go(i + 1);
        break;
      case "ArrowLeft":
        if (row.entry.isDirectory && row.expanded) model.toggle(row.entry.path, false);
        else {
          for (let j = i - 1; j >= 0; j--) {
            if (rows[j]!.depth < row.depth) {
              go(j);
              break;
            }
          }
        }
        break;
      case "Enter":
        onOpen(row, e.ctrlKey);
        break;
      case "F2":
        onRename(row.entry.path);
        break;
      case "Delete":
        onDelete(row.entry.path);
        break;
      default:
        return;
    }
    e.preventDefault();
  };

  const dropOn = (e: DragEvent, destDir: string) => {
    const src = e.dataTransfer?.getData(TREE_DRAG_TYPE);
    if (!src) return;
    e.preventDefault();
    e.stopPropagation();
    onMove(src, destDir);
  };
  const allowDrop = (e: DragEvent) => {
    if (e.dataTransfer?.types.includes(TREE_DRAG_TYPE)) {
      e.preventDefault();
      e.dataTransfer.dropEffect = "move";
    }
  };

  const items = virtualizer.getVirtualItems();
  return (
    <div
      ref={scroll}
      class={`vault-tree ${dropTarget === model.root ? "drop-target" : ""}`}
      role="tree"
      aria-label="Vault files"
      tabIndex={0}
      aria-activedescendant={selectedIndex >= 0 ? rowId(rows[selectedIndex]!.entry.path) : undefined}
      data-tree-path={model.root}
      data-tree-dir="true"
      onKeyDown={onKeyDown}
      onDragOver={allowDrop}
      onDrop={(e) => dropOn(e, model.root)}
    >
      {root?.error && !root.entries ? (
        <div class="vault-tree-note" role="alert">
          {root.error}
        </div>
      ) : root?.entries && rows.length === 0 ? (
        <div class="vault-tree-note">This folder is empty.</div>
      ) : null}
      <div ref={list} style={{ height: `${virtualizer.getTotalSize()}px`, position: "relative" }}>
        {items.map((item) => {
          const row = rows[item.index];
          if (!row) return null;
          const { entry, depth, expanded } = row;
          const folderState = entry.isDirectory ? model.folders.value.get(entry.path) : undefined;
          const kind = entry.isDirectory ? null : fileKind(entry.name);
          const Icon = entry.isDirectory ? (expanded ? FolderOpen : Folder) : kind === "markdown" ? FileText : kind === "image" ? FileImage : File;
          const classes = [
            "vault-row",
            entry.path === selected ? "selected" : "",
            entry.path === openPath ? "open" : "",
            entry.path === dropTarget ? "drop-target" : "",
            entry.path === cut ? "cut" : "",
          ].join(" ");
          return (
            <div
              key={entry.path}
              id={rowId(entry.path)}
              class={classes}
              role="treeitem"
              aria-level={depth + 1}
              aria-selected={entry.path === selected}
              aria-expanded={entry.isDirectory ? expanded : undefined}
              data-tree-path={entry.path}
              data-tree-dir={entry.isDirectory ? "true" : undefined}
              draggable
              style={{ transform: `translateY(${item.start}px)`, paddingLeft: `${8 + depth * 16}px` }}
              onClick={(e) => {
                onSelect(entry.path);
                onOpen(row, e.ctrlKey);
              }}
              onAuxClick={(e) => {
                if (e.button !== 1 || entry.isDirectory) return;
                e.preventDefault();
                onOpen(row, true);
              }}
              onDragStart={(e) => {
                e.dataTransfer?.setData(TREE_DRAG_TYPE, entry.path);
                if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
              }}
              onDragOver={entry.isDirectory ? allowDrop : undefined}
              onDrop={entry.isDirectory ? (e) => dropOn(e, entry.path) : undefined}
            >
              <span class="vault-row-chevron" aria-hidden="true">
                {entry.isDirectory ? expanded ? <ChevronDown size={14} /> : <ChevronRight size={14} /> : null}
              </span>
              <Icon size={16} aria-hidden="true" />
              <span class="vault-row-name">{entry.name}</span>
              {folderState?.loading && !folderState.entries ? <span class="vault-row-note">loading</span> : null}
              {folderState?.error ? <span class="vault-row-note error">{folderState.error}</span> : null}
            </div>
          );
        })}
      </div>
    </div>
  );
}
