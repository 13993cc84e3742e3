// The vault's interface commands (served on the bus, left out of its catalog). Every path is
// confined to the active vault; data:vfs_create_vault chooses that vault.
import { z } from "zod";

import { BusError, registerCommand } from "../../bus/registry";
import { errorText, invoke } from "../../host/ipc";
import { confirm } from "../../shell/dialogs";
import { navigate } from "../../shell/navigation";
import { confinePath, OUTSIDE_VAULT, OutsideVaultError } from "./confine";
import { normalizePath } from "./paths";
import { forbiddenVaultReason } from "./roots";
import type { SearchHit } from "./search";
import { activeVault, currentEditor, inVault, openFile, setActiveVault, whenEditor } from "./store";
import type { FileEntry } from "./tree";

export const NO_VAULT = "No vault is open";
const needVault = () => (activeVault.value ? true : NO_VAULT);

const confineOps = {
  readDir: (dir: string) => invoke("fs_read_dir", { dirPath: dir, ...inVault() }) as Promise<FileEntry[]>,
};

export async function confined(path: string): Promise<string> {
  return (await confinedIn(path)).full;
}

// The confined path and the vault it was confined to, which the native command checks
// again on real paths.
async function confinedIn(path: string): Promise<{ full: string; vault: string }> {
  const vault = activeVault.value;
  if (!vault) throw new BusError(409, NO_VAULT);
  try {
    return { full: await confinePath(vault, path, confineOps), vault };
  } catch (e) {
    if (e instanceof OutsideVaultError) throw new BusError(403, OUTSIDE_VAULT);
    throw e;
  }
}

const NOT_A_VAULT = "This folder cannot be a vault: ";

// Host errors become 4xx answers with the host's own text; the native confinement's
// refusals are 403.
function hostError(e: unknown): BusError {
  const text = errorText(e);
  if (text === OUTSIDE_VAULT || text.startsWith(NOT_A_VAULT)) return new BusError(403, text);
  if (/does not exist/.test(text)) return new BusError(404, text);
  return new BusError(400, text);
}

let home: Promise<string | null> | null = null;
function homeFolder(): Promise<string | null> {
  home ??= invoke("fs_get_wsl_info", {}).then(
    (info) => (typeof info?.homePath === "string" && info.homePath.startsWith("/") ? info.homePath : null),
    () => {
      home = null;
      return null;
    },
  );
  return home;
}

// The absolute form of a requested vault folder; refuses a folder that is never a vault.
async function vaultFolder(path: string): Promise<string> {
  const p = normalizePath(path.trim());
  if (!p.startsWith("/")) throw new BusError(400, "path must be an absolute folder path");
  const why = forbiddenVaultReason(p, await homeFolder());
  if (why) throw new BusError(403, `${p} cannot be a vault: ${why}`);
  // The native side judges the real path too (a link to /etc, a folder inside a link).
  try {
    await invoke("fs_check_vault", { vaultPath: p });
  } catch (e) {
    throw hostError(e);
  }
  return p;
}

// Opens (creating if needed) a folder as the active vault and watches it.
export async function openVaultFolder(path: string, { create }: { create: boolean }): Promise<{ path: string; created: boolean }> {
  const p = await vaultFolder(path);
  let created = false;
  try {
    await invoke("fs_read_dir", { dirPath: p });
  } catch (e) {
    const text = errorText(e);
    if (!create || !text.startsWith("Directory does not exist")) throw new BusError(400, text);
    try {
      await invoke("fs_create_dir", { dirPath: p });
      created = true;
    } catch (e2) {
      throw new BusError(400, errorText(e2));
    }
  }
  setActiveVault(p);
  invoke("fs_watch_vault", { targetPath: p }).catch((e: unknown) => console.warn("vault watch failed", errorText(e)));
  return { path: p, created };
}

// How long the person has to answer a request for a new vault.
export const VAULT_CONSENT_MS = 60000;
export const NOT_ALLOWED = "The user did not allow this vault";

// A vault asked for over the bus becomes the vault only when the person allows that
// folder in the interface. The dialog closes unanswered after `consentMs`, or shortly
// before the caller stops waiting, so that a late "Allow" never switches the vault for
// a caller that was told it failed.
export async function createVaultOnRequest(path: string, timeoutMs: number, consentMs = VAULT_CONSENT_MS): Promise<{ path: string; created: boolean }> {
  const p = await vaultFolder(path);
  if (p !== activeVault.value) {
    const allowed = await confirm({
      title: "Open this folder as the vault?",
      body: "An agent asks to make this folder the vault. Agents with UI control can then read and change every file in it.",
      detail: p,
      confirmLabel: "Allow",
      focusCancel: true,
      timeoutMs: Math.max(0, Math.min(consentMs, timeoutMs - 500)),
    });
    if (!allowed) throw new BusError(403, NOT_ALLOWED);
  }
  return openVaultFolder(p, { create: true });
}

export function registerVaultCommands({ consentMs = VAULT_CONSENT_MS }: { consentMs?: number } = {}): void {
  registerCommand({
    id: "data:vfs_create_vault",
    title: "Open a vault folder",
    description: "Open a folder (created when missing) as the active vault and watch it.",
    tier: 2,
    catalog: false,
    payload: z.object({ path: z.string().min(1) }),
    handler: ({ path }, ctx) => createVaultOnRequest(path, ctx.timeoutMs, consentMs),
  });

  registerCommand({
    id: "data:vfs_search",
    title: "Search the vault",
    description: "Search the active vault's files by name and content.",
    tier: 0,
    catalog: false,
    available: needVault,
    payload: z.object({ query: z.string().default(""), limit: z.number().int().min(0).max(1000).default(50) }),
    handler: async ({ query, limit }) => {
      const vault = activeVault.value;
      if (!vault) throw new BusError(409, NO_VAULT);
      const results = (await invoke("fs_search_vault_files", { vaultPath: vault, query, limit })) as SearchHit[];
      return { results };
    },
  });

  registerCommand({
    id: "data:vfs_get_file",
    title: "Read a vault file",
    description: "Read a file of the active vault.",
    tier: 0,
    catalog: false,
    available: needVault,
    payload: z.object({ path: z.string() }),
    handler: async ({ path }) => {
      const { full, vault } = await confinedIn(path);
      try {
        return { path: full, content: await invoke("fs_read_file", { filePath: full, vaultPath: vault }) };
      } catch (e) {
        throw hostError(e);
      }
    },
  });

  registerCommand({
    id: "data:vfs_write_file",
    title: "Write a vault file",
    description: "Write a file of the active vault.",
    tier: 2,
    catalog: false,
    available: needVault,
    payload: z.object({ path: z.string(), content: z.string() }),
    handler: async ({ path, content }) => {
      const { full, vault } = await confinedIn(path);
      try {
        await invoke("fs_write_file", { filePath: full, content, vaultPath: vault });
      } catch (e) {
        throw hostError(e);
      }
      return { path: full, written: true };
    },
  });

  // Records from CSV text, or from a CSV file of the active vault. The file is read
  // through the vault's confinement (here, then natively on real paths, so a link inside
  // the vault cannot lead out of it) and handed to the store as text; the store imports all
  // rows or, naming the first bad line, none.
  registerCommand({
    id: "data:import_csv",
    title: "Import records from CSV",
    description:
      "Import records of an entity (contacts, companies or deals) from CSV: `csv` text, or `path` of a file inside the active vault. Line 1 is the header (field names; a lookup as company_id and/or company by name). All rows or none: an error names the line.",
    tier: 2,
    payload: z
      .object({ entity: z.enum(["contacts", "companies", "deals"]), csv: z.string().optional(), path: z.string().min(1).optional() })
      .refine((p) => (p.csv === undefined) !== (p.path === undefined), { message: "give exactly one of csv and path", path: ["csv"] }),
    examples: [{ entity: "contacts", csv: "first_name,last_name,email\r\nAda,Lovelace,ada@example.com\r\n" }, { entity: "companies", path: "imports/companies.csv" }],
    handler: async ({ entity, csv, path }) => {
      let text = csv;
      if (path !== undefined) {
        const { full, vault } = await confinedIn(path);
        try {
          text = await invoke("fs_read_file", { filePath: full, vaultPath: vault });
        } catch (e) {
          throw hostError(e);
        }
      }
      try {
        return await invoke("records_import_csv", { entity, csv: text ?? "" });
      } catch (e) {
        throw new BusError(400, errorText(e));
      }
    },
  });

  registerCommand({
    id: "data:vfs_trash",
    title: "Move a vault file to the trash",
    description: "Move a file or folder of the active vault to the desktop's trash (it can be restored from there).",
    tier: 2,
    available: needVault,
    payload: z.object({ path: z.string().min(1) }),
    examples: [{ path: "old/draft.md" }],
    handler: async ({ path }) => {
      const { full, vault } = await confinedIn(path);
      if (full === vault) throw new BusError(403, "The vault itself cannot be moved to the trash");
      try {
        await invoke("fs_trash", { path: full, vaultPath: vault });
      } catch (e) {
        const text = errorText(e);
        if (text.startsWith("No trash: ")) throw new BusError(409, text);
        throw hostError(e);
      }
      return { path: full, trashed: true };
    },
  });

  registerCommand({
    id: "editor:open_file",
    title: "Open a file in the editor",
    description: "Open a file of the active vault in the editor, at a line when given.",
    tier: 1,
    catalog: false,
    available: needVault,
    payload: z.object({ path: z.string(), line: z.number().int().min(1).optional() }),
    handler: async ({ path, line }, ctx) => {
      const full = await confined(path);
      navigate("/vault");
      const editor = await whenEditor(Math.max(1000, ctx.timeoutMs - 500));
      if (!editor) throw new BusError(503, "The vault screen did not open in time");
      try {
        await editor.openFile(full, line);
      } catch (e) {
        throw new BusError(409, errorText(e));
      }
      return { path: full, open_file: openFile.value };
    },
  });

  registerCommand({
    id: "editor:insert_block",
    title: "Insert text in the note",
    description: "Insert a block of text at the cursor of the open note (unsaved).",
    tier: 2,
    catalog: false,
    available: () => (openFile.value && currentEditor() ? true : "No file is open in the editor"),
    payload: z.object({ text: z.string() }),
    handler: ({ text }) => {
      const editor = currentEditor();
      if (!editor || !editor.insertBlock(text)) throw new BusError(409, "No text file is open in the editor");
      return { path: openFile.value, inserted: text.length, dirty: true };
    },
  });
}

// The folder dialog where the host has one, else a path field. Answers the chosen
// vault, or null when cancelled; failures are shown and answer null.
export async function chooseVaultFolder(): Promise<string | null> {
  let path: string | null;
  try {
    const chosen = await invoke("host_dialog_open", { title: "Open a vault folder", directory: true, multiple: false });
    if (chosen === null) return null;
    path = Array.isArray(chosen) ? (chosen[0] ?? null) : typeof chosen === "string" ? chosen : null;
    if (path === null) return null;
  } catch {
    const { prompt } = await import("../../shell/dialogs");
    path = await prompt({ title: "Open a vault folder", label: "Folder path", value: activeVault.value ?? "", confirmLabel: "Open" });
    if (path === null || path.trim() === "") return null;
  }
  try {
    return (await openVaultFolder(path, { create: false })).path;
  } catch (e) {
    const { toast } = await import("../../shell/toast");
    toast.error(`Could not open ${path}: ${errorText(e)}`, { command: "fs_read_dir", args: { dirPath: path } });
    return null;
  }
}
