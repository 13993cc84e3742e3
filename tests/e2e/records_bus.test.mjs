// The interface command bus driven as a local agent would: over real HTTP with the control
// file's token, after the user switched UI control on in Settings. A record form and the
// records table are driven through the bus and checked in the page's DOM, and the record
// survives a restart.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { launchApp, until } from "./lib/app.mjs";

// The catalog's commands outside the palette (the palette's own are listed too, each with
// its section; daily.test.mjs checks those).
const DESCRIBED = [
  "data:import_csv",
  "data:mutate_record",
  "data:query_sql",
  "data:vfs_trash",
  "desktop:execute",
  "desktop:navigate",
  "desktop:query_state",
  "desktop:toggle_panel",
  "form:close",
  "form:open_new",
  "form:query_fields",
  "form:set_field",
  "form:set_lookup",
  "form:submit",
  "records:move_deal_stage",
  "table:export_csv",
  "table:filter",
  "table:get_selection",
  "table:set_cells",
  "table:sort",
  "terminal:read_screen",
  "view:dashboard",
];

describe("interface command bus over HTTP", () => {
  let app;
  let base;
  let token;
  let recordId;
  let companyId;

  const control = async () => JSON.parse(await readFile(join(app.home, ".tessaryn", "desktop-control.json"), "utf8"));
  const http = async (method, path, body) => {
    const res = await fetch(`${base}${path}`, {
      method,
      headers: { Authorization: `Bearer ${token}`, ...(body ? { "Content-Type": "application/json" } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    return { status: res.status, body: await res.json() };
  };
  const exec = (domain, action, payload = {}) => http("POST", "/v1/commands/execute", { domain, action, payload });
  const ok = async (domain, action, payload) => {
    const r = await exec(domain, action, payload);
    assert.equal(r.status, 200, `${domain}:${action} -> ${JSON.stringify(r.body)}`);
    return r.body.data;
  };
  const page = (script, args = []) => app.session.execute(script, args);

  async function start(home = null) {
    app = await launchApp({ home });
    const info = await until(() => control().catch(() => null), { what: "the control file" });
    base = info.url;
    token = info.token;
  }

  before(async () => {
    await start();
  });
  after(async () => {
    await app?.close();
  });

  it("lists the described commands with their descriptors", async () => {
    const r = await http("GET", "/v1/commands?include_unavailable=true");
    assert.equal(r.status, 200);
    const commands = r.body.data.commands.filter((c) => c.section === undefined);
    assert.deepEqual(commands.map((c) => c.id), DESCRIBED);
    const byId = Object.fromEntries(commands.map((c) => [c.id, c]));
    assert.deepEqual(
      Object.fromEntries(commands.map((c) => [c.id, [c.tier, c.surface]])),
      {
        "data:import_csv": [2, "global"],
        "data:mutate_record": [3, "internal"],
        "data:query_sql": [0, "global"],
        "data:vfs_trash": [2, "global"],
        "desktop:execute": [1, "global"],
        "desktop:navigate": [1, "global"],
        "desktop:query_state": [0, "global"],
        "desktop:toggle_panel": [1, "global"],
        "form:close": [1, "form"],
        "form:open_new": [1, "global"],
        "form:query_fields": [0, "form"],
        "form:set_field": [1, "form"],
        "form:set_lookup": [1, "form"],
        "form:submit": [2, "form"],
        "records:move_deal_stage": [2, "global"],
        "table:export_csv": [0, "table"],
        "table:filter": [1, "table"],
        "table:get_selection": [0, "table"],
        "table:set_cells": [2, "table"],
        "table:sort": [1, "table"],
        "terminal:read_screen": [0, "global"],
        "view:dashboard": [1, "global"],
      },
    );
    assert.deepEqual(byId["form:open_new"].payloadSchema.properties.entity.enum, ["contacts", "companies", "deals"]);
    assert.ok(byId["desktop:execute"].payloadSchema.properties.commandId.enum.includes("view:toggle_right_panel"));
    for (const c of commands) {
      assert.equal(`${c.domain}:${c.action}`, c.id);
      assert.ok(typeof c.title === "string" && c.title.length > 0, c.id);
      assert.ok(c.description.length > 10, c.id);
      assert.ok(Array.isArray(c.examples) && c.examples.length > 0, c.id);
    }
    // Without include_unavailable the form commands are left out while no form is open.
    const avail = (await http("GET", "/v1/commands")).body.data.commands.map((c) => c.id);
    assert.ok(!avail.includes("form:set_field") && avail.includes("form:open_new"), avail.join(","));
  });

  it("refuses execution until the user switches UI control on in Settings", async () => {
    const off = await exec("desktop", "navigate", { route: "/settings" });
    assert.equal(off.status, 403);
    await page("document.querySelector('.nav-item[data-screen=settings]').click()");
    const sw = await until(() => page("return document.querySelector('button[role=switch][name=ui-control]') ? 1 : 0"), {
      what: "the UI-control switch",
    });
    assert.equal(sw, 1);
    await app.session.click(await app.session.findElement("button[role=switch][name=ui-control]"));
    await until(async () => (await control()).ui_control_enabled === true, { what: "UI control on in the control file" });
    const shown = await page(`return {
      url: document.querySelector('[data-field=bus-url]').textContent,
      checked: document.querySelector('button[role=switch][name=ui-control]').getAttribute('aria-checked'),
      token: document.querySelector('input[data-secret]').value,
      status: document.querySelector('[data-status=ui-control]').textContent }`);
    assert.deepEqual(shown, { url: base, checked: "true", token: "\u2022".repeat(32), status: "UI control on" });
  });

  it("fills and submits record forms, read back from the page", async () => {
    const { form_id: cf } = await ok("form", "open_new", { entity: "companies" });
    await ok("form", "set_field", { form_id: cf, field: "name", value: "Northwind Traders" });
    await ok("form", "set_field", { form_id: cf, field: "employees", value: 42 });
    ({ record_id: companyId } = await ok("form", "submit", { form_id: cf }));

    const { form_id } = await ok("form", "open_new", { entity: "contacts" });
    assert.match(form_id, /^form-contacts-/);
    await ok("form", "set_field", { field: "first_name", value: "Ada" });
    await ok("form", "set_field", { field: "last_name", value: "Lovelace" });
    await ok("form", "set_field", { field: "email", value: "ada@example.com" });
    await ok("form", "set_field", { field: "birthday", value: "1815-12-10" });
    const lookup = await ok("form", "set_lookup", { field: "company_id", query: "northwind" });
    assert.deepEqual(lookup, { form_id, field: "company_id", record_id: companyId, display: "Northwind Traders" });

    const dom = await until(
      () =>
        page(
          `const f = document.querySelector('[data-form-id="' + arguments[0] + '"]');
           if (!f) return null;
           const v = (n) => f.querySelector('[name="' + n + '"]').value;
           return { first: v('first_name'), last: v('last_name'), email: v('email'), birthday: v('birthday'), company: v('company_id') };`,
          [form_id],
        ),
      { what: "the form in the page" },
    );
    assert.deepEqual(dom, { first: "Ada", last: "Lovelace", email: "ada@example.com", birthday: "1815-12-10", company: "Northwind Traders" });

    const fields = await ok("form", "query_fields", {});
    assert.deepEqual(fields.fields.find((f) => f.name === "email"), {
      name: "email",
      label: "E-mail",
      type: "email",
      required: false,
      value: "ada@example.com",
    });
    const state = await ok("desktop", "query_state", {});
    assert.deepEqual(state.forms.map((f) => [f.form_id, f.entity, f.dirty]), [[form_id, "contacts", true]]);

    ({ record_id: recordId } = await ok("form", "submit", {}));
    assert.match(recordId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(await page("return document.querySelectorAll('[data-form-id]').length"), 0);
  });

  it("drives the table: navigate, filter, sort, select, set cells, export", async () => {
    await ok("desktop", "navigate", { route: "/records/contacts" });
    await until(() => page(`return !!document.querySelector('.rrow[data-record-id="${recordId}"]')`), { what: "the new row in the table" });
    for (const [first, last] of [["Alan", "Turing"], ["Grace", "Hopper"]]) {
      const { form_id } = await ok("form", "open_new", { entity: "contacts" });
      await ok("form", "set_field", { form_id, field: "first_name", value: first });
      await ok("form", "set_field", { form_id, field: "last_name", value: last });
      await ok("form", "submit", { form_id });
    }
    assert.deepEqual(await ok("table", "filter", { column: "last_name", value: "LOVE" }), {
      entity: "contacts",
      filters: [{ column: "last_name", value: "LOVE" }],
      row_count: 1,
    });
    await until(() => page("return document.querySelectorAll('.rrow[data-record-id]').length === 1"), { what: "one row shown" });
    await ok("table", "filter", { column: "last_name", value: "" });
    await ok("table", "sort", { column: "last_name", direction: "desc" });
    const order = await until(
      () => page("const r = [...document.querySelectorAll('.rrow [data-field=last_name]')].map((c) => c.textContent); return r.length === 3 && r"),
      { what: "three sorted rows" },
    );
    assert.deepEqual(order, ["Turing", "Lovelace", "Hopper"]);

    // The user selects a row; the agent reads the selection.
    await page(`document.querySelector('.rrow[data-record-id="${recordId}"] [data-field=first_name]').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }))`);
    const sel = await ok("table", "get_selection", {});
    assert.deepEqual(sel.rows.map((r) => [r.record_id, r.first_name, r.company_id]), [[recordId, "Ada", companyId]]);

    assert.deepEqual(await ok("table", "set_cells", { cells: [{ record_id: recordId, column: "status", value: "customer" }] }), {
      entity: "contacts",
      updated: 1,
    });
    await until(() => page(`return document.querySelector('.rrow[data-record-id="${recordId}"] [data-field=status]').textContent === 'customer'`), {
      what: "the changed cell",
    });
    const { csv, row_count } = await ok("table", "export_csv", {});
    assert.equal(row_count, 3);
    const lines = csv.trimEnd().split("\r\n");
    // A lookup is written as the record id and, beside it, the record's name.
    assert.equal(lines[0], "record_id,first_name,last_name,email,phone,company_id,company,job_title,status,birthday,notes");
    assert.equal(lines[2], `${recordId},Ada,Lovelace,ada@example.com,,${companyId},Northwind Traders,,customer,1815-12-10,`);
    const t = (await ok("desktop", "query_state", {})).table;
    assert.deepEqual(t, { entity: "contacts", sort: { column: "last_name", direction: "desc" }, filters: [], quick_filter: "", row_count: 3, selection_count: 1 });
  });

  it("reads the store with SQL and imports CSV text, all rows or none", async () => {
    const q = await ok("data", "query_sql", { sql: "SELECT last_name FROM contacts WHERE first_name = ? ORDER BY last_name", params: ["Ada"] });
    assert.deepEqual(q, { columns: ["last_name"], rows: [["Lovelace"]], truncated: false });
    const bad = await exec("data", "query_sql", { sql: "SELEC 1" });
    assert.equal(bad.status, 400);
    for (const sql of ["DELETE FROM contacts", "ATTACH DATABASE '/tmp/x.db' AS x"]) {
      const r = await exec("data", "query_sql", { sql });
      assert.equal(r.status, 403, sql);
      assert.match(r.body.error, /^Refused: /, sql);
    }
    const csv = (rows) => ["first_name,last_name,email,company", ...rows].join("\r\n");
    const refused = await exec("data", "import_csv", { entity: "contacts", csv: csv(["Edsger,Dijkstra,ed@example.com,Northwind Traders", "Barbara,Liskov,not-an-address,"]) });
    assert.equal(refused.status, 400);
    assert.match(refused.body.error, /^line 3: /);
    assert.deepEqual(await ok("data", "import_csv", { entity: "contacts", csv: csv(["Edsger,Dijkstra,ed@example.com,Northwind Traders"]) }), { imported: 1 });
    const n = await ok("data", "query_sql", { sql: "SELECT count(*) FROM contacts WHERE company_id = ?", params: [companyId] });
    assert.deepEqual(n.rows, [[2]]);
    // The table follows the import.
    await until(() => page("return document.querySelector('.rtable')?.dataset.rowCount === '4'"), { what: "the imported row counted" });
  });

  it("answers refusals and errors with their statuses and texts", async () => {
    const cases = [
      [["data", "mutate_record", { entity: "contacts", record_id: recordId, delete: true }], 403, "Command 'data:mutate_record' is Tier 3 (restricted) and cannot be executed via the agent UI control bridge."],
      [["desktop", "execute", { commandId: "records:delete_selected" }], 403, "Desktop action 'records:delete_selected' is restricted on the agent UI control bridge."],
      [["records", "delete_selected", {}], 403, "Command 'records:delete_selected' is Tier 3 (restricted) and cannot be executed via the agent UI control bridge."],
      [["auth", "set_session", { access_token: "x" }], 403, "Command 'auth:set_session' is Tier 3 (restricted) and cannot be executed via the agent UI control bridge."],
      [["phone", "dial", { number: "1" }], 404, "No handler registered for 'phone:dial'. Call GET /v1/commands to inspect available commands."],
      [["data", "import_csv", { entity: "contacts", path: "people.csv" }], 409, "No vault is open"],
      [[" ", "navigate", {}], 400, "domain and action are required"],
      [["form", "query_fields", {}], 409, "No record form is open; open one with form:open_new"],
      [["desktop", "navigate", { route: "/records/contacts/%E0%A4%A" }], 400, "Route '/records/contacts/%E0%A4%A' has a % escape that is not UTF-8"],
      [["table", "sort", { column: "shoe_size", direction: "asc" }], 400, "Unknown column 'shoe_size' for contacts; its columns are first_name, last_name, email, phone, company_id, job_title, status, birthday, notes"],
    ];
    for (const [[domain, action, payload], status, error] of cases) {
      const r = await exec(domain, action, payload);
      assert.deepEqual([r.status, r.body.ok, r.body.error], [status, false, error], `${domain}:${action}`);
    }
    // The refused route left the route where it was.
    assert.equal((await ok("desktop", "query_state", {})).route, "/records/contacts");
    const bad = await exec("desktop", "toggle_panel", { panel: "middle" });
    assert.equal(bad.status, 400);
    assert.match(bad.body.error, /^Invalid payload for 'desktop:toggle_panel': field 'panel'/);
    // The record is still there: the tier-3 delete never ran.
    assert.equal((await ok("table", "export_csv", {})).row_count, 4);
  });

  it("publishes the same operations in the page", async () => {
    const inPage = await app.session.executeAsync(`
      const done = arguments[0];
      const c = window.__TESSARYN_DESKTOP_CONTROL__;
      Promise.all([
        c.execute("data", "mutate_record", {}),
        c.execute("desktop", "toggle_panel", { panel: "right", open: false }),
      ]).then(([refused, toggled]) => done({
        refused, toggled,
        ids: c.getCatalog(true).commands.filter((x) => x.section === undefined).map((x) => x.id),
        panels: c.getState().panels,
      }));`);
    assert.deepEqual(inPage.refused, {
      ok: false,
      status: 403,
      error: "Command 'data:mutate_record' is Tier 3 (restricted) and cannot be executed via the agent UI control bridge.",
    });
    assert.deepEqual(inPage.toggled, { ok: true, status: 200, data: { panel: "right", open: false } });
    assert.deepEqual(inPage.ids, DESCRIBED);
    assert.deepEqual(inPage.panels, { left: true, right: false, command_palette: false });
    assert.equal(await page("return document.querySelector('aside.details')"), null);
  });

  it("keeps the records after a restart", async () => {
    const home = app.home;
    await app.close({ keepHome: true });
    app = null;
    await start(home);
    const rows = await app.session.executeAsync(`
      const done = arguments[0];
      window.__TESSARYN_DESKTOP_CONTROL__.getState();
      location.hash = "#/records/contacts";
      const t0 = Date.now();
      const poll = () => {
        const ids = [...document.querySelectorAll('.rrow')].map((r) => r.dataset.recordId);
        if (ids.length >= 3 || Date.now() - t0 > 15000) done(ids); else setTimeout(poll, 100);
      };
      poll();`);
    assert.ok(rows.includes(recordId), JSON.stringify(rows));
  });
});
