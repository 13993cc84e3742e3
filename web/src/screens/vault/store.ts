// The vault's shared state, outside the vault chunk: the active vault and the recent
// list (browser storage, shared by every window), what the editor has open, and the
// hand-over point through which interface commands reach the editor once it is loaded.
import { signal } from "@preact/signals";

import { getJson, getString, KEYS, onKeyChange, setJson, setString } from "../../store/keys";
import { normalizePath } from "./paths";

const RECENT_LIMIT = 12;

function readRecent(): string[] {
  const v = getJson<unknown>(KEYS.vaultsList, []);
  return Array.isArray(v) ? v.filter((p): p is string => typeof p === "string" && p.startsWith("/")) : [];
}

function readActive(): string | null {
  const v = getString(KEYS.activeVault)?.trim();
  return v && v.startsWith("/") ? v : null;
}

export const activeVault = signal<string | null>(readActive());
export const recentVaults = signal<string[]>(readRecent());

onKeyChange((key) => {
  if (key === KEYS.activeVault) activeVault.value = readActive();
  else if (key === KEYS.vaultsList) recentVaults.value = readRecent();
});

// Makes `path` (absolute) the active vault of every window and puts it first in the list.
export function setActiveVault(path: string): void {
  const p = normalizePath(path);
  const list = [p, ...readRecent().filter((x) => x !== p)].slice(0, RECENT_LIMIT);
  setJson(KEYS.vaultsList, list);
  setString(KEYS.activeVault, p);
  recentVaults.value = list;
  activeVault.value = p;
}

// The argument that confines a file command to the active vault natively.
export function inVault(): { vaultPath?: string } {
  return activeVault.value ? { vaultPath: activeVault.value } : {};
}

export function forgetVault(path: string): void {
  const list = readRecent().filter((x) => x !== path);
  setJson(KEYS.vaultsList, list);
  recentVaults.value = list;
  if (readActive() === path) {
    setString(KEYS.activeVault, null);
    activeVault.value = null;
  }
}

// What the editor of this window shows: the active note, whether it is unsaved, and the
// tabs (absolute paths).
export const openFile = signal<string | null>(null);
export const openDirty = signal(false);
export const noteTabs = signal<readonly { path: string; dirty: boolean }[]>([]);
export const activeTab = signal<string | null>(null);
export const previewVisible = signal(true);
export const quickOpenVisible = signal(false);
export const searchPanelVisible = signal(false);

// Implemented by the editor when the vault chunk is loaded.
export interface EditorApi {
  openFile(path: string, line?: number): Promise<void>;
  cycleTab(step: 1 | -1): void;
  closeTab(): Promise<boolean>;
  back(): void;
  forward(): void;
  insertBlock(text: string): boolean;
  save(): Promise<boolean>;
}

let editor: EditorApi | null = null;
let editorWaiters: ((api: EditorApi) => void)[] = [];

export function provideEditor(api: EditorApi | null): void {
  editor = api;
  if (api) {
    const waiters = editorWaiters;
    editorWaiters = [];
    waiters.forEach((w) => w(api));
  }
}

export function currentEditor(): EditorApi | null {
  return editor;
}

// The editor once the vault screen has mounted it (after a navigation), or null after
// `timeoutMs`.
export function whenEditor(timeoutMs: number): Promise<EditorApi | null> {
  if (editor) return Promise.resolve(editor);
  return new Promise((resolve) => {
    const waiter = (api: EditorApi) => {
      clearTimeout(timer);
      resolve(api);
    };
    const timer = setTimeout(() => {
      editorWaiters = editorWaiters.filter((w) => w !== waiter);
      resolve(null);
    }, timeoutMs);
    editorWaiters.push(waiter);
  });
}

// The tree's own actions (new note, rename, delete, each asking as the buttons do), provided
// by the vault screen while it is mounted, so that the palette and the bus run the very
// same code as the tree.
export interface VaultActions {
  newNote(): Promise<void>;
  rename(path: string): Promise<void>;
  remove(path: string): Promise<void>;
  // Asks where to and moves the selected entry ("Move to…").
  moveSelected(): Promise<void>;
}

export const vaultActions = signal<VaultActions | null>(null);
// The tree's selected file or folder (null without one).
export const selectedPath = signal<string | null>(null);

export function vaultSnapshot() {
  const path = activeVault.value;
  if (!path) return null;
  return { path, open_file: openFile.value, dirty: openDirty.value, tabs: noteTabs.value.map((t) => ({ ...t })), active_tab: activeTab.value };
}

// The names of the unsaved notes, for the close guard.
export function unsavedNotes(): string[] {
  return noteTabs.value.filter((t) => t.dirty).map((t) => t.path.slice(t.path.lastIndexOf("/") + 1));
}

type VaultMap<T> = Record<string, T>;

// The tabs each vault had open, restored at the next start.
export function readSavedTabs(vault: string): { tabs: string[]; active: string | null } {
  const all = getJson<VaultMap<{ tabs?: unknown; active?: unknown }>>(KEYS.vaultTabs, {});
  const v = all && typeof all === "object" ? all[vault] : undefined;
  const tabs = Array.isArray(v?.tabs) ? v.tabs.filter((p): p is string => typeof p === "string" && p.startsWith(`${vault}/`)) : [];
  const active = typeof v?.active === "string" && tabs.includes(v.active) ? v.active : null;
  return { tabs, active };
}

export function saveTabs(vault: string, tabs: readonly string[], active: string | null): void {
  const all = getJson<VaultMap<unknown>>(KEYS.vaultTabs, {});
  setJson(KEYS.vaultTabs, { ...(all && typeof all === "object" ? all : {}), [vault]: { tabs, active } });
}

const RECENT_FILES = 20;

// The notes opened last in a vault, newest first: quick open's list for an empty query.
export function recentFiles(vault: string): string[] {
  const all = getJson<VaultMap<unknown>>(KEYS.vaultRecentFiles, {});
  const v = all && typeof all === "object" ? all[vault] : undefined;
  return Array.isArray(v) ? v.filter((p): p is string => typeof p === "string" && p.startsWith(`${vault}/`)) : [];
}

export function rememberRecentFile(vault: string, path: string): void {
  const all = getJson<VaultMap<unknown>>(KEYS.vaultRecentFiles, {});
  const list = [path, ...recentFiles(vault).filter((p) => p !== path)].slice(0, RECENT_FILES);
  setJson(KEYS.vaultRecentFiles, { ...(all && typeof all === "object" ? all : {}), [vault]: list });
}

// Moves and deletions keep the recent list true.
export function renameRecentFile(vault: string, from: string, to: string | null): void {
  const all = getJson<VaultMap<unknown>>(KEYS.vaultRecentFiles, {});
  const list = recentFiles(vault).flatMap((p) => {
    if (p !== from && !p.startsWith(`${from}/`)) return [p];
    return to === null ? [] : [to + p.slice(from.length)];
  });
  setJson(KEYS.vaultRecentFiles, { ...(all && typeof all === "object" ? all : {}), [vault]: list });
}
