// The file tree of the active vault: folders are listed when first expanded and listed
// again when the vault changes on disk.
import { computed, signal } from "@preact/signals";

import { errorText, invoke } from "../../host/ipc";
import { baseName, joinPath, uniqueName } from "./paths";
import { flattenTree, sortEntries, type FileEntry, type FolderState } from "./tree";

export class VaultModel {
  readonly folders = signal<ReadonlyMap<string, FolderState>>(new Map());
  readonly expanded = signal<ReadonlySet<string>>(new Set());
  readonly showHidden = signal(false);
  readonly rows = computed(() => flattenTree(this.root, this.folders.value, this.expanded.value, this.showHidden.value));
  #listing = new Map<string, Promise<void>>();

  constructor(readonly root: string) {}

  #set(dir: string, state: FolderState): void {
    const next = new Map(this.folders.value);
    next.set(dir, state);
    this.folders.value = next;
  }

  // Lists a folder (once at a time per folder; a second call waits for the first).
  load(dir: string): Promise<void> {
    const running = this.#listing.get(dir);
    if (running) return running;
    const before = this.folders.value.get(dir);
    this.#set(dir, { entries: before?.entries ?? null, error: null, loading: true });
    const p = (invoke("fs_read_dir", { dirPath: dir, vaultPath: this.root }) as Promise<FileEntry[]>)
      .then((entries) => this.#set(dir, { entries: sortEntries(Array.isArray(entries) ? entries : []), error: null, loading: false }))
      .catch((e: unknown) => this.#set(dir, { entries: before?.entries ?? null, error: errorText(e), loading: false }))
      .finally(() => this.#listing.delete(dir));
    this.#listing.set(dir, p);
    return p;
  }

  // Lists again every folder that is shown; forgets folders that are gone, and the
  // listings of collapsed folders, which are read again when they are next expanded (so a
  // file moved into a collapsed folder shows there).
  async refresh(): Promise<void> {
    const stale = [...this.folders.value.keys()].filter((d) => d !== this.root && !this.expanded.value.has(d) && !this.#listing.has(d));
    if (stale.length) {
      const folders = new Map(this.folders.value);
      for (const d of stale) folders.delete(d);
      this.folders.value = folders;
    }
    const shown = [this.root, ...[...this.expanded.value].filter((d) => this.folders.value.has(d))];
    await Promise.all(shown.map((d) => this.load(d)));
    const gone = shown.filter((d) => d !== this.root && this.folders.value.get(d)?.error);
    if (gone.length) {
      const folders = new Map(this.folders.value);
      const expanded = new Set(this.expanded.value);
      for (const d of gone) {
        folders.delete(d);
        expanded.delete(d);
      }
      this.folders.value = folders;
      this.expanded.value = expanded;
    }
  }

  toggle(dir: string, open?: boolean): void {
    const expanded = new Set(this.expanded.value);
    const willOpen = open ?? !expanded.has(dir);
    if (willOpen) {
      expanded.add(dir);
      if (!this.folders.value.get(dir)?.entries) void this.load(dir);
    } else expanded.delete(dir);
    this.expanded.value = expanded;
  }

  // Expands every folder from the root down to `path`'s folder.
  async reveal(path: string): Promise<void> {
    const rel = path.slice(this.root.length + 1).split("/");
    let dir = this.root;
    for (const part of rel.slice(0, -1)) {
      dir = joinPath(dir, part);
      if (!this.expanded.value.has(dir)) this.toggle(dir, true);
      await this.load(dir);
    }
  }

  namesIn(dir: string): Set<string> {
    return new Set((this.folders.value.get(dir)?.entries ?? []).map((e) => e.name));
  }

  // Fresh names of a folder (listed now, not from the cache).
  async freshNamesIn(dir: string): Promise<Set<string>> {
    await this.load(dir);
    return this.namesIn(dir);
  }
}

// Copies files dropped from the file manager into `destDir` of `vault`, folders
// recursively, under free names. The native copy never follows a link inside a dropped
// folder (links are skipped). Answers the number of top-level items copied.
export async function copyIntoVault(vault: string, sources: string[], destDir: string, taken: Set<string>): Promise<number> {
  let copied = 0;
  for (const src of sources) {
    const name = uniqueName(baseName(src), taken);
    taken.add(name);
    await invoke("fs_copy_into_vault", { srcPath: src, destPath: joinPath(destDir, name), vaultPath: vault });
    copied++;
  }
  return copied;
}
