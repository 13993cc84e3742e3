// User-side table actions: CSV export and import through the native store (streamed there,
// whatever the table's size), and deleting the selection, which always asks first in an
// in-page dialog.
import { errorText, invoke } from "../../host/ipc";
import { confirm } from "../../shell/dialogs";
import { toast } from "../../shell/toast";
import { ENTITY_DEFS, type Entity } from "./entities";
import { deleteRecords, ensureStarted, getRecord, queryOf } from "./data";
import { activeEntity, tableState, updateTable } from "./state";

// Writes the table's rows, as filtered and sorted, to `path`; answers the count.
export async function exportTo(entity: Entity, path: string): Promise<number> {
  await ensureStarted();
  return (await invoke("records_export_csv", { entity, path, ...queryOf(tableState(entity)) })).exported;
}

// The table as CSV text (the bus's table:export_csv): written by the store to a private
// temporary file, read back and removed.
export async function exportText(entity: Entity): Promise<{ count: number; csv: string }> {
  const path = `/tmp/tessaryn-export-${crypto.randomUUID()}.csv`;
  try {
    const count = await exportTo(entity, path);
    const csv = await invoke("fs_read_file", { filePath: path });
    return { count, csv };
  } finally {
    await invoke("fs_delete_item", { targetPath: path }).catch(() => false);
  }
}

export async function exportActiveTable(): Promise<void> {
  const entity = activeEntity.value;
  if (!entity) return;
  const name = `${entity}-${new Date().toISOString().slice(0, 10)}.csv`;
  let path: string | null;
  try {
    path = await invoke("host_dialog_save", { title: "Export CSV", defaultPath: name, filters: [{ name: "CSV", extensions: ["csv"] }] });
  } catch {
    // No native save dialog in this build: let the web view download the file instead.
    try {
      const { csv } = await exportText(entity);
      const url = URL.createObjectURL(new Blob([csv], { type: "text/csv" }));
      const a = document.createElement("a");
      a.href = url;
      a.download = name;
      a.click();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
      toast.success(`Exported ${name}`);
    } catch (e) {
      toast.error(errorText(e), { command: "records_export_csv", args: { entity } });
    }
    return;
  }
  if (!path) return;
  try {
    const n = await exportTo(entity, path);
    toast.success(`Exported ${n.toLocaleString()} ${ENTITY_DEFS[entity].plural.toLowerCase()} to ${path}`);
  } catch (e) {
    toast.error(errorText(e), { command: "records_export_csv", args: { entity, path } });
  }
}

// Asks for a CSV file and imports it as records of `entity`: all rows or, when one is
// wrong, none (the store names the line).
export async function importCsvFile(entity: Entity): Promise<void> {
  let picked: string[] | null;
  try {
    picked = await invoke("host_dialog_open", { title: `Import ${ENTITY_DEFS[entity].plural.toLowerCase()}`, filters: [{ name: "CSV", extensions: ["csv"] }] });
  } catch (e) {
    toast.error(errorText(e), { command: "host_dialog_open" });
    return;
  }
  const path = picked?.[0];
  if (!path) return;
  try {
    await ensureStarted();
    const { imported } = await invoke("records_import_csv", { entity, path });
    toast.success(`Imported ${imported.toLocaleString()} ${ENTITY_DEFS[entity].plural.toLowerCase()}`);
  } catch (e) {
    toast.error(`Nothing was imported: ${errorText(e)}`, { command: "records_import_csv", args: { entity, path } });
  }
}

export async function deleteSelected(): Promise<void> {
  const entity = activeEntity.value;
  if (!entity) return;
  const ids = tableState(entity).selection;
  if (ids.length === 0) return;
  const def = ENTITY_DEFS[entity];
  let what: string;
  if (ids.length === 1) {
    const r = await getRecord(entity, ids[0]!).catch(() => undefined);
    what = `'${r ? def.label(r) : ids[0]!}'`;
  } else {
    what = `${ids.length.toLocaleString()} ${def.plural.toLowerCase()}`;
  }
  const ok = await confirm({
    title: `Delete ${what}?`,
    body: "This cannot be undone.",
    confirmLabel: "Delete",
    destructive: true,
  });
  if (!ok) return;
  try {
    const n = await deleteRecords(entity, ids);
    updateTable(entity, { selection: [] });
    toast.success(`Deleted ${n.toLocaleString()} ${n === 1 ? def.singular.toLowerCase() : def.plural.toLowerCase()}`);
  } catch (e) {
    toast.error(errorText(e), { command: "delete records", args: { entity, count: ids.length } });
  }
}
