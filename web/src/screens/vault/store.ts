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

// What the editor of this window shows.
export const openFile = signal<string | null>(null);
export const openDirty = signal(false);
export const quickOpenVisible = signal(false);
export const searchPanelVisible = signal(false);

// Implemented by the editor when the vault chunk is loaded.
export interface EditorApi {
  openFile(path: string, line?: number): Promise<void>;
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
}

export const vaultActions = signal<VaultActions | null>(null);
// The tree's selected file or folder (null without one).
export const selectedPath = signal<string | null>(null);

export function vaultSnapshot(): { path: string; open_file: string | null; dirty: boolean } | null {
  const path = activeVault.value;
  if (!path) return null;
  return { path, open_file: openFile.value, dirty: openDirty.value };
}
