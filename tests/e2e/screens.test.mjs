// Every screen of the shell in the real binary: axe-core finds no violations, and a
// screenshot of each in light and dark lands in $TESSARYN_E2E_SHOTS (default: a folder under
// the temporary directory) for a person to look at.
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";

import { launchApp, until } from "./lib/app.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "../..");
const shots = process.env.TESSARYN_E2E_SHOTS ?? join(tmpdir(), "tessaryn-e2e-shots");

describe("screens", () => {
  let app;
  let axe;
  before(async () => {
    axe = await readFile(join(root, "web/node_modules/axe-core/axe.min.js"), "utf8");
    await mkdir(shots, { recursive: true });
    app = await launchApp();
  });
  after(async () => {
    await app?.close();
  });

  const run = (domain, action, payload = {}) =>
    app.session.executeAsync(
      "const [d, a, p, done] = arguments; window.__TESSARYN_DESKTOP_CONTROL__.execute(d, a, p).then(done, (e) => done({ ok: false, error: String(e) }));",
      [domain, action, payload],
    );

  async function check(name, ready) {
    await until(() => app.session.execute(`return !!document.querySelector(${JSON.stringify(ready)})`), { what: `${name} to show` });
    await new Promise((r) => setTimeout(r, 400));
    for (const theme of ["light", "dark"]) {
      await run("desktop", "execute", { commandId: `view:theme_${theme}` });
      await new Promise((r) => setTimeout(r, 250));
      const png = await app.screenshot();
      await writeFile(join(shots, `${name}-${theme}.png`), Buffer.from(png, "base64"));
      const result = await app.session.executeAsync(
        `const done = arguments[0];
         if (!window.axe) { ${axe}\n }
         window.axe.run(document, { resultTypes: ["violations"] }).then(
           (r) => done(r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(" ")) }))),
           (e) => done([{ id: "axe failed", nodes: [String(e)] }]));`,
      );
      assert.deepEqual(result, [], `${name} (${theme}): ${JSON.stringify(result, null, 1)}`);
    }
  }

  it("Records: empty, then with sample data and a record form", async () => {
    await check("records-empty", ".records .state-box button");
    await run("desktop", "execute", { commandId: "records:sample_data" });
    await until(() => app.session.execute("return document.querySelectorAll('.rrow[data-record-id]').length > 5"), { what: "sample rows", timeoutMs: 30000 });
    await run("table", "sort", { column: "last_name", direction: "asc" });
    await until(
      () =>
        app.session.execute(
          "const r = [...document.querySelectorAll('.rrow[data-record-id] [data-field=last_name]')].map((c) => c.textContent.toLowerCase()); return r.length > 5 && r.every((v, i) => i === 0 || r[i - 1] <= v)",
        ),
      { what: "rows sorted by last name" },
    );
    await app.session.execute("document.querySelectorAll('.rrow[data-record-id]')[2].querySelector('[data-field=last_name]').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }))");
    await check("records-table", ".rrow.selected");
    await run("form", "open_new", { entity: "deals" });
    await run("form", "set_field", { field: "title", value: "Pilot for <b>Northwind</b>" });
    await check("records-form", ".floating.free form");
    await run("form", "close", { discard: true });
  });

  it("Settings", async () => {
    await run("desktop", "navigate", { route: "/settings" });
    await check("settings", ".settings [data-section=ui-control] button[role=switch]");
  });

  it("Command palette and an in-page dialog", async () => {
    await run("desktop", "toggle_panel", { panel: "command_palette", open: true });
    await check("palette", ".palette [role=option]");
    await run("desktop", "toggle_panel", { panel: "command_palette", open: false });
    await run("desktop", "navigate", { route: "/records/contacts" });
    await until(() => app.session.execute("return document.querySelectorAll('.rrow.selected').length === 1"), { what: "the selection" });
    await app.session.execute("document.querySelector('.records-head button[title^=Delete]').click()");
    await check("delete-dialog", ".dialog[data-dialog=confirm]");
    const text = await app.session.execute("return document.querySelector('.dialog h2').textContent");
    assert.match(text, /^Delete '.+'\?$/);
    await app.session.execute("document.querySelector('.dialog [data-cancel]').click()");
  });

  it("A route without a screen", async () => {
    await run("desktop", "navigate", { route: "/reports" });
    await check("not-yet", ".content .state-box");
  });
});
