// Keeps the command-bus file commands inside the active vault. A path is resolved
// against the vault (relative paths are vault-relative), ".." is collapsed, and every
// folder on the way down is checked against its parent's listing so that a symbolic
// link (which the listing reports as a non-directory) cannot lead out of the vault.
import { baseName, dirName, normalizePath, relativeTo, resolveLexically } from "./paths";
import type { FileEntry } from "./tree";

export const OUTSIDE_VAULT = "Path is outside the active vault";

export class OutsideVaultError extends Error {
  constructor() {
    super(OUTSIDE_VAULT);
  }
}

export interface ConfineOps {
  // Lists a folder; rejects when it cannot be listed (missing, not a folder).
  readDir(dir: string): Promise<FileEntry[]>;
  // Canonical path of an existing path (links resolved), when the host offers it.
  realPath?: (path: string) => Promise<string | null>;
}

// The absolute path of `path` inside `vault`, or OutsideVaultError. The target itself
// may be missing (a file about to be written); its folders must either exist as real
// folders inside the vault or not exist yet.
export async function confinePath(vault: string, path: string, ops: ConfineOps): Promise<string> {
  if (typeof path !== "string" || path.trim() === "" || path.includes("\0")) throw new OutsideVaultError();
  const root = normalizePath(vault);
  const full = resolveLexically(root, path.trim());
  if (full === null) throw new OutsideVaultError();

  if (ops.realPath) {
    const realRoot = (await ops.realPath(root)) ?? root;
    // The deepest existing ancestor decides where a new file would really land.
    let probe = full;
    let rest = "";
    for (;;) {
      const real = await ops.realPath(probe);
      if (real !== null) {
        const resolved = rest ? normalizePath(`${real}/${rest}`) : real;
        if (resolveLexically(realRoot, resolved) === null) throw new OutsideVaultError();
        return full;
      }
      if (probe === root || probe === "/") break;
      rest = rest ? `${baseName(probe)}/${rest}` : baseName(probe);
      probe = dirName(probe);
    }
    return full;
  }

  // Walk down from the vault root; each folder on the way must be listed by its parent
  // as a real directory. A link to a folder is listed as a non-directory and refused.
  const parts = relativeTo(root, full).split("/").filter(Boolean);
  let dir = root;
  for (let i = 0; i < parts.length - 1; i++) {
    const name = parts[i]!;
    let entries: FileEntry[];
    try {
      entries = await ops.readDir(dir);
    } catch {
      return full; // the rest does not exist yet: a write creates real folders
    }
    const entry = entries.find((e) => e.name === name);
    if (!entry) return full;
    if (!entry.isDirectory) throw new OutsideVaultError();
    dir = entry.path;
  }
  return full;
}
