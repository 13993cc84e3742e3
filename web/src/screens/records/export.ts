// User-side table actions: saving the CSV to a file and deleting the selection, which
// always asks first in an in-page dialog.
import { bridge } from "../../bridge";
import { errorText, invoke } from "../../host/ipc";
import { confirm } from "../../shell/dialogs";
import { toast } from "../../shell/toast";
import { ENTITY_DEFS } from "./entities";
import { deleteRecords, ensureWithLookups, getRecord, viewRows } from "./data";
import { activeEntity, tableState, updateTable } from "./state";
import { toCsv } from "./table-model";

export async function exportActiveTable(): Promise<void> {
  const entity = activeEntity.value;
  if (!entity) return;
  await ensureWithLookups(entity);
  const csv = toCsv(entity, viewRows(entity, tableState(entity)));
  const name = `${entity}-${new Date().toISOString().slice(0, 10)}.csv`;
  let path: string | null;
  try {
    path = await invoke("host_dialog_save", { title: "Export CSV", defaultPath: name, filters: [{ name: "CSV", extensions: ["csv"] }] });
  } catch {
    // No native save dialog in this build: let the web view download the file instead.
    const url = URL.createObjectURL(new Blob([csv], { type: "text/csv" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = name;
    a.click();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
    toast.success(`Exported ${name}`);
    return;
  }
  if (!path) return;
  try {
    await bridge.fs.writeFile(path, csv);
    toast.success(`Exported to ${path}`);
  } catch (e) {
    toast.error(errorText(e), { command: "fs_write_file", args: { filePath: path } });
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
    const r = await getRecord(entity, ids[0]!);
    what = `'${r ? def.label(r) : ids[0]!}'`;
  } else {
    what = `${ids.length} ${def.plural.toLowerCase()}`;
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
    toast.success(`Deleted ${n} ${n === 1 ? def.singular.toLowerCase() : def.plural.toLowerCase()}`);
  } catch (e) {
    toast.error(errorText(e), { command: "delete records", args: { entity, count: ids.length } });
  }
}
