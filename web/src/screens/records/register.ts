// Records: the screen and its interface commands (form:*, table:*, data:mutate_record and
// the palette's records:*). Kept light: the handlers load the store and the forms on first use.
import { z } from "zod";
import { Contact } from "lucide-preact";
import { BusError, registerCommand, registerStateContributor } from "../../bus/registry";
import { registerCloseGuard } from "../../shell/close-guard";
import { currentRoute, navigate, routePath } from "../../shell/navigation";
import { registerScreen } from "../../shell/screens";
import { toast } from "../../shell/toast";
import { errorText, invoke } from "../../host/ipc";
import { ENTITIES, ENTITY_DEFS, type Entity, coerceValue, fieldOf, isEntity } from "./entities";
import { activeEntity, forms, formSnapshot, isDirty, tableSnapshot, tableState, updateTable } from "./state";
import "./board-register";

registerScreen({
  id: "records",
  route: "/records",
  title: "Records",
  icon: Contact,
  order: 10,
  details: true,
  load: () => import("./index"),
});

const loadForms = () => import("./forms");
const loadData = () => import("./data");
const loadModel = () => import("./table-model");
const loadExport = () => import("./export");

const formOpen = () => (forms.value.length > 0 ? true : "No record form is open; open one with form:open_new");
const tableActive = () =>
  activeEntity.value ? true : "No table is active; open one with desktop:navigate to /records/contacts";

const value = z.union([z.string(), z.number(), z.null()]);
const formId = z.string().min(1).optional().describe("Form id; the most recently focused form when absent");

function activeTable(): Entity {
  const e = activeEntity.value;
  if (!e) throw new BusError(409, "No table is active");
  return e;
}

function requireColumn(entity: Entity, column: string) {
  const f = fieldOf(entity, column);
  if (!f) {
    const names = ENTITY_DEFS[entity].fields.map((x) => x.name).join(", ");
    throw new BusError(400, `Unknown column '${column}' for ${entity}; its columns are ${names}`);
  }
  return f;
}

// The count of rows the active table shows now (its first page fetched).
async function currentCount(entity: Entity): Promise<number> {
  const data = await loadData();
  try {
    return await data.viewCount(entity, tableState(entity));
  } catch (e) {
    throw new BusError(400, errorText(e));
  }
}

registerStateContributor("forms", () => forms.value.map(formSnapshot));
registerStateContributor("table", () => tableSnapshot());

registerCommand({
  id: "form:open_new",
  title: "New record form",
  description:
    "Open a new record form for an entity (contacts, companies or deals), empty or with the given field values filled in (not saved); answers its form_id.",
  tier: 1,
  surface: "global",
  payload: z.object({ entity: z.enum(ENTITIES), values: z.record(z.string(), z.unknown()).optional() }),
  examples: [{ entity: "contacts" }, { entity: "companies", values: { name: "Orchid Energy" } }],
  handler: async ({ entity, values }) => {
    const { openNewForm } = await loadForms();
    return { form_id: openNewForm(entity, values ?? {}).form_id };
  },
});

registerCommand({
  id: "form:query_fields",
  title: "Read a form's fields",
  description: "List the fields of a record form with their names, labels, types, whether required, and values.",
  tier: 0,
  surface: "form",
  available: formOpen,
  payload: z.object({ form_id: formId }),
  examples: [{}, { form_id: "form-contacts-1" }],
  handler: async ({ form_id }) => (await loadForms()).queryFields(form_id),
});

registerCommand({
  id: "form:set_field",
  title: "Set a form field",
  description:
    "Set one field of a record form. Values: strings for text, email, phone, notes and choices; numbers for number and currency; YYYY-MM-DD for dates; a record id for lookups; null clears.",
  tier: 1,
  surface: "form",
  available: formOpen,
  payload: z.object({ field: z.string().min(1), value, form_id: formId }),
  examples: [{ field: "first_name", value: "Ada" }, { field: "email", value: "ada@example.com" }],
  handler: async ({ field, value: v, form_id }) => {
    const f = await (await loadForms()).setField(form_id, field, v);
    return { form_id: f.form_id, field, value: f.values[field] ?? null };
  },
});

registerCommand({
  id: "form:set_lookup",
  title: "Set a form lookup",
  description:
    "Point a lookup field (e.g. company_id) at a record, by record_id or by a query matching exactly one record's name; several matches answer 409 with the candidates.",
  tier: 1,
  surface: "form",
  available: formOpen,
  payload: z
    .object({ field: z.string().min(1), query: z.string().optional(), record_id: z.string().optional(), form_id: formId })
    .refine((p) => (p.query ?? "").trim() !== "" || (p.record_id ?? "") !== "", {
      message: "give either query or record_id",
      path: ["query"],
    }),
  examples: [{ field: "company_id", query: "Northwind" }],
  handler: async ({ field, query, record_id, form_id }) => {
    const f = (await loadForms()).requireForm(form_id);
    const r = await (await loadForms()).setLookup(f.form_id, field, { query, record_id });
    return { form_id: f.form_id, field, record_id: r.record_id, display: r.label };
  },
});

registerCommand({
  id: "form:submit",
  title: "Save a record form",
  description: "Validate and save a record form; answers the saved record's record_id. The form closes when saved.",
  tier: 2,
  surface: "form",
  available: formOpen,
  payload: z.object({ form_id: formId }),
  examples: [{}],
  handler: async ({ form_id }) => (await loadForms()).submitForm(form_id),
});

registerCommand({
  id: "form:close",
  title: "Close a record form",
  description: "Close a record form. A form with unsaved changes closes only with discard: true.",
  tier: 1,
  surface: "form",
  available: formOpen,
  payload: z.object({ form_id: formId, discard: z.boolean().optional() }),
  examples: [{}, { discard: true }],
  handler: async ({ form_id, discard }) => (await loadForms()).closeForm(form_id, discard === true),
});

registerCommand({
  id: "table:sort",
  title: "Sort the table",
  description: "Sort the active table by a column (a field name), direction asc or desc.",
  tier: 1,
  surface: "table",
  available: tableActive,
  payload: z.object({ column: z.string().min(1), direction: z.enum(["asc", "desc"]) }),
  examples: [{ column: "last_name", direction: "asc" }],
  handler: async ({ column, direction }) => {
    const entity = activeTable();
    requireColumn(entity, column);
    updateTable(entity, { sort: { column, direction } });
    return { entity, sort: { column, direction }, row_count: await currentCount(entity) };
  },
});

registerCommand({
  id: "table:filter",
  title: "Filter the table",
  description: "Filter the active table: rows whose column contains value (case-insensitive); an empty value clears that column's filter.",
  tier: 1,
  surface: "table",
  available: tableActive,
  payload: z.object({ column: z.string().min(1), value: z.string() }),
  examples: [{ column: "last_name", value: "smith" }, { column: "last_name", value: "" }],
  handler: async ({ column, value: v }) => {
    const entity = activeTable();
    requireColumn(entity, column);
    const others = tableState(entity).filters.filter((f) => f.column !== column);
    const filters = v === "" ? others : [...others, { column, value: v }];
    updateTable(entity, { filters });
    return { entity, filters, row_count: await currentCount(entity) };
  },
});

registerCommand({
  id: "table:get_selection",
  title: "Read the table's selection",
  description: "The selected rows of the active table, as records {record_id, fields...}.",
  tier: 0,
  surface: "table",
  available: tableActive,
  payload: z.object({}),
  examples: [{}],
  handler: async () => {
    const entity = activeTable();
    const data = await loadData();
    const { toBusRow } = await loadModel();
    const got = await Promise.all(tableState(entity).selection.map((id) => data.getRecord(entity, id)));
    return { entity, rows: got.filter((r) => r !== undefined).map((r) => toBusRow(entity, r)) };
  },
});

registerCommand({
  id: "table:set_cells",
  title: "Change table cells",
  description: "Change cells of the active table: [{record_id, column, value}], values typed as in form:set_field. All or nothing.",
  tier: 2,
  surface: "table",
  available: tableActive,
  payload: z.object({
    cells: z.array(z.object({ record_id: z.string().min(1), column: z.string().min(1), value })).min(1).max(1000),
  }),
  examples: [{ cells: [{ record_id: "con_0123", column: "status", value: "customer" }] }],
  handler: async ({ cells }) => {
    const entity = activeTable();
    const coerced = cells.map((c, i) => {
      const f = requireColumn(entity, c.column);
      const r = coerceValue(f, c.value);
      if (!r.ok) throw new BusError(400, `cells[${i}]: field '${c.column}' ${r.error}`);
      return { ...c, value: r.value };
    });
    const data = await loadData();
    try {
      return { entity, updated: await data.updateCells(entity, coerced) };
    } catch (e) {
      throw new BusError(400, errorText(e));
    }
  },
});

registerCommand({
  id: "table:export_csv",
  title: "Export the table as CSV text",
  description:
    "Export the active table as CSV (RFC 4180): the rows as filtered and sorted, every column; a lookup as two columns, the record id under the field's name and the record's name beside it (company_id, company).",
  tier: 0,
  surface: "table",
  available: tableActive,
  payload: z.object({}),
  examples: [{}],
  handler: async () => {
    const entity = activeTable();
    try {
      const { count, csv } = await (await loadExport()).exportText(entity);
      return { entity, row_count: count, csv };
    } catch (e) {
      throw new BusError(400, errorText(e));
    }
  },
});

// The store's read-only SQL: a refused statement (a write, another database) is 403, a
// statement SQLite rejects or one over the time limit is 400.
registerCommand({
  id: "data:query_sql",
  title: "Query the records with SQL",
  description:
    "Run one read-only SQL statement on the record store (tables contacts, companies, deals); params bind to ? in order. Answers {columns, rows, truncated}: at most 10,000 rows, at most 5 s. Writes and other databases are refused.",
  tier: 0,
  surface: "global",
  payload: z.object({
    sql: z.string().trim().min(1),
    params: z.array(z.union([z.string(), z.number(), z.boolean(), z.null()])).max(999).optional(),
  }),
  examples: [
    { sql: "SELECT status, count(*) AS n FROM contacts GROUP BY status" },
    { sql: "SELECT first_name, last_name FROM contacts WHERE last_name = ? LIMIT 20", params: ["Hopper"] },
  ],
  handler: async ({ sql, params }) => {
    try {
      return await invoke("records_query_sql", { sql, ...(params ? { params } : {}) });
    } catch (e) {
      const text = errorText(e);
      throw new BusError(text.startsWith("Refused: ") ? 403 : 400, text);
    }
  },
});

registerCommand({
  id: "data:mutate_record",
  title: "Change or delete a record",
  description: "Change or delete a stored record directly (restricted: not available over the bridge).",
  tier: 3,
  surface: "internal",
  payload: z.object({
    entity: z.enum(ENTITIES),
    record_id: z.string().min(1),
    delete: z.boolean().optional(),
    changes: z.record(z.string(), value).optional(),
  }),
  examples: [{ entity: "contacts", record_id: "con_0123", changes: { status: "inactive" } }],
  handler: async ({ entity, record_id, delete: del, changes }) => {
    const data = await loadData();
    if (del) return { deleted: await data.deleteRecords(entity, [record_id]) };
    const cells = Object.entries(changes ?? {}).map(([column, v]) => ({ record_id, column, value: v }));
    return { updated: await data.updateCells(entity, cells) };
  },
});

// Routes: /records/{entity} makes that table active; /records/{entity}/{record_id} also
// opens the record's form.
let lastOpened = "";
function followRoute(route: string) {
  const parts = routePath(route).split("/").filter(Boolean);
  if (parts[0] !== "records") return;
  // The deals board shows no table: table commands and Delete do not reach the deals table.
  if (parts[1] === "deals" && parts[2] === "board" && parts.length === 3) {
    activeEntity.value = null;
    return;
  }
  const entity = isEntity(parts[1]) ? parts[1] : (activeEntity.value ?? "contacts");
  activeEntity.value = entity;
  const recordId = parts[2] ? decodeURIComponent(parts[2]) : "";
  const key = `${entity}/${recordId}`;
  if (!recordId || key === lastOpened) {
    if (!recordId) lastOpened = "";
    return;
  }
  lastOpened = key;
  void loadForms()
    .then((m) => m.openRecordForm(entity, recordId))
    .catch((e: unknown) => toast.error(errorText(e), { command: "open record", args: { entity, record_id: recordId } }));
}
currentRoute.subscribe(followRoute);

registerCloseGuard(() => {
  const n = forms.value.filter(isDirty).length;
  return n === 0 ? null : `${n} unsaved record form${n === 1 ? "" : "s"}`;
});

for (const entity of ENTITIES) {
  const def = ENTITY_DEFS[entity];
  const singular = def.singular.toLowerCase();
  registerCommand({
    id: `records:new_${singular}`,
    title: `New ${singular}`,
    description: `Open an empty ${singular} form`,
    tier: 1,
    section: "Records",
    shortcut: entity === "contacts" ? "Ctrl+Shift+N" : undefined,
    handler: async () => {
      (await loadForms()).openNewForm(entity);
    },
  });
  registerCommand({
    id: `records:show_${entity}`,
    title: `Show ${def.plural.toLowerCase()}`,
    description: `Go to the ${def.plural.toLowerCase()} table`,
    tier: 1,
    section: "Records",
    handler: () => navigate(`/records/${entity}`),
  });
}

const noTable = "No table is active";

registerCommand({
  id: "records:export_csv",
  title: "Export the table as CSV",
  description: "Save the active table's rows, as filtered and sorted, to a CSV file",
  tier: 2,
  section: "Records",
  available: () => activeEntity.value !== null || noTable,
  handler: async () => {
    const { exportActiveTable } = await import("./export");
    await exportActiveTable();
  },
});

// Deleting records is for the person at the keyboard only: tier 3 keeps it off the bus.
registerCommand({
  id: "records:delete_selected",
  title: "Delete the selected records",
  description: "Delete the selected rows of the active table, after asking",
  tier: 3,
  section: "Records",
  shortcut: "Delete",
  available: () => {
    if (activeEntity.value === null || !routePath().startsWith("/records")) return noTable;
    return tableState(activeEntity.value).selection.length > 0 || "No row is selected";
  },
  handler: async () => {
    const { deleteSelected } = await import("./export");
    await deleteSelected();
  },
});

registerCommand({
  id: "records:sample_data",
  title: "Create sample records",
  description: "1,000 contacts with companies and deals",
  tier: 2,
  section: "Records",
  handler: async () => {
    const { createSampleData } = await import("./sample");
    await createSampleData();
  },
});
