// The file tree's model: folders loaded one at a time, sorted folders first, flattened
// into the rows the virtual list shows.

export interface FileEntry {
  name: string;
  path: string;
  isDirectory: boolean;
}

export interface FolderState {
  entries: FileEntry[] | null; // null until the first listing answers
  error: string | null;
  loading: boolean;
}

export interface TreeRow {
  entry: FileEntry;
  depth: number;
  expanded: boolean;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

// Folders first, then by name as a person reads it ("note 2" before "note 10").
export function sortEntries(entries: FileEntry[]): FileEntry[] {
  return entries.slice().sort((a, b) => {
    if (a.isDirectory !== b.isDirectory) return a.isDirectory ? -1 : 1;
    return collator.compare(a.name, b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  });
}

export function isHidden(name: string): boolean {
  return name.startsWith(".");
}

// Depth-first rows of the expanded part of the tree under `root`.
export function flattenTree(
  root: string,
  folders: ReadonlyMap<string, FolderState>,
  expanded: ReadonlySet<string>,
  showHidden: boolean,
): TreeRow[] {
  const rows: TreeRow[] = [];
  const visit = (dir: string, depth: number) => {
    const entries = folders.get(dir)?.entries;
    if (!entries) return;
    for (const entry of entries) {
      if (!showHidden && isHidden(entry.name)) continue;
      const open = entry.isDirectory && expanded.has(entry.path);
      rows.push({ entry, depth, expanded: open });
      if (open) visit(entry.path, depth + 1);
    }
  };
  visit(root, 0);
  return rows;
}

// A folder may not be moved into itself or below itself.
export function canMoveInto(src: string, destDir: string): boolean {
  if (destDir === src) return false;
  if (destDir.startsWith(`${src}/`)) return false;
  const parent = src.slice(0, src.lastIndexOf("/")) || "/";
  return parent !== destDir;
}
