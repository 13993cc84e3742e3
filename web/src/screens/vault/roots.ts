// Folders that are never a vault, whoever asks: the root, the home folder and every
// folder above it, home's hidden folders (shell start-up files, keys, application
// settings) and the system's own trees. A vault's files are read and written by agents
// over the command bus, so a vault there would hand them the machine.
import { isInside, normalizePath } from "./paths";

const SYSTEM_TREES = ["/etc", "/usr", "/var", "/proc", "/sys", "/dev"];

// Why `path` (absolute) cannot be a vault, or null when it can. `home` is the home folder
// (absolute), or null when it is not known.
export function forbiddenVaultReason(path: string, home: string | null): string | null {
  const p = normalizePath(path);
  if (p === "/") return "it is the root folder";
  for (const tree of SYSTEM_TREES) {
    if (isInside(tree, p)) return `it is part of ${tree}`;
  }
  const h = home && home.startsWith("/") ? normalizePath(home) : null;
  if (h && h !== "/") {
    if (p === h) return "it is the home folder";
    // Every folder above home holds home's hidden folders.
    if (isInside(p, h)) return "it holds the home folder";
    if (isInside(h, p) && p.slice(h.length + 1).startsWith(".")) return "it is a hidden folder of home or lies inside one";
  }
  return null;
}
