// 100,000 contacts in the native record store, used as a person would: imported from a
// CSV file, then sorted, filtered and scrolled in the table, a cell edited (a refused value
// first), the change seen in a second window, and everything still there after a restart.
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { launchApp, until } from "./lib/app.mjs";
import { Key, click, doubleClick, goto, typeKeys } from "./lib/ui.mjs";

const N = 100000;
const NEEDLE = 77777;
const FIRST = ["Ada", "Alan", "Grace", "Linus", "Margaret", "Ken", "Barbara", "Edsger"];
const LAST = ["Lovelace", "Turing", "Hopper", "Torvalds", "Hamilton", "Thompson", "Liskov", "Dijkstra"];

function contactsCsv() {
  const lines = ["first_name,last_name,email,status"];
  for (let i = 0; i < N; i++) {
    const first = i === NEEDLE ? "Quintessa" : FIRST[i % FIRST.length];
    const last = `${LAST[(i * 7) % LAST.length]}${String(i).padStart(6, "0")}`;
    lines.push(`${first},${last},p${i}@example.com,${["lead", "active", "customer"][i % 3]}`);
  }
  return `${lines.join("\r\n")}\r\n`;
}

describe("100,000 contacts in the table", () => {
  let app;
  let widthBefore = 0;
  const page = (script, args = []) => app.session.execute(script, args);
  // The count the table lays out (the footer writes it in the page's locale).
  const count = () => page("return Number(document.querySelector('.rtable')?.dataset.rowCount ?? -1)");
  const shownIds = () => page("return [...document.querySelectorAll('.rrow[data-record-id]')].map((r) => r.dataset.recordId)");
  const cellOf = (id, field) => page(`return document.querySelector('.rrow[data-record-id="${id}"] [data-field=${field}]')?.textContent ?? null`);
  const quick = async (text) => {
    await page(
      "const q = document.querySelector('.quick-filter'); q.focus(); q.value = arguments[0]; q.dispatchEvent(new Event('input', { bubbles: true })); return true;",
      [text],
    );
  };

  before(async () => {
    app = await launchApp();
    await app.session.setTimeouts({ script: 120000 });
  });
  after(async () => {
    await app?.close();
  });

  it("imports a CSV file of 100,000 contacts in one go", async () => {
    const path = join(app.home, "contacts.csv");
    await writeFile(path, contactsCsv());
    assert.deepEqual(await app.call("records_import_csv", { entity: "contacts", path }), { imported: N });
    await goto(app, "/records/contacts");
    await until(async () => (await count()) === N, { what: "the count of all rows", timeoutMs: 30000 });
    // Only the rows in view (and a margin) are in the page.
    const rows = await page("return document.querySelectorAll('.rrow').length");
    assert.ok(rows > 5 && rows < 120, `rows in the page: ${rows}`);
  });

  it("sorts, filters and scrolls", async () => {
    await click(app, ".rhead[data-column=last_name] .sort-btn");
    const sorted = await until(
      async () => {
        const r = await page("return [...document.querySelectorAll('.rrow[data-record-id] [data-field=last_name]')].map((c) => c.textContent)");
        return r.length > 5 && r.every((v, i) => i === 0 || r[i - 1].toLowerCase() <= v.toLowerCase()) && r[0].startsWith("Dijkstra") && r;
      },
      { what: "rows sorted by last name", timeoutMs: 30000 },
    );
    assert.equal(sorted[0], "Dijkstra000001");

    await quick("quintes");
    await until(async () => (await shownIds()).length === 1 && (await count()) === 1, { what: "the one matching row", timeoutMs: 30000 });
    assert.equal(await page("return document.querySelector('.rrow[data-record-id] [data-field=first_name]').textContent"), "Quintessa");
    await quick("");
    await until(async () => (await count()) === N, { what: "all rows again", timeoutMs: 30000 });

    // Far down the table: the rows there arrive and show in order.
    await page("const s = document.querySelector('.rtable-scroll'); s.scrollTop = s.scrollHeight / 2; return true;");
    const middle = await until(
      async () => {
        const r = await page("return [...document.querySelectorAll('.rrow[data-record-id]')].map((e) => Number(e.dataset.index))");
        return r.length > 5 && r.every((x) => x > 40000 && x < 60000) && r;
      },
      { what: "the middle rows", timeoutMs: 30000 },
    );
    assert.ok(middle.length > 5);
    // A new sort starts at the top again.
    await click(app, ".rhead[data-column=last_name] .sort-btn");
    const top = await until(
      async () => {
        const r = await page("return { top: document.querySelector('.rtable-scroll').scrollTop, first: document.querySelector('.rrow[data-record-id] [data-field=last_name]')?.textContent }");
        return r.top === 0 && r.first?.startsWith("Turing") && r;
      },
      { what: "the top of the table sorted the other way", timeoutMs: 30000 },
    );
    assert.equal(top.first, "Turing099999");
  });

  it("refuses a bad cell value once, keeps it for correction, then saves the fix", async () => {
    await quick("quintes");
    const [id] = await until(async () => {
      const ids = await shownIds();
      return ids.length === 1 && ids;
    }, { what: "the row to edit", timeoutMs: 30000 });
    const cell = `.rrow[data-record-id="${id}"] [data-field=email]`;
    await doubleClick(app, cell);
    await until(() => page("return document.activeElement?.classList.contains('cell-input')"), { what: "the cell editor" });
    await page("const i = document.activeElement; i.select(); return true;");
    await typeKeys(app, "not-an-address");
    await typeKeys(app, Key.Enter);
    const toast = await until(() => page("return [...document.querySelectorAll('.toast')].map((t) => t.textContent).filter((t) => t.includes('E-mail')).join('|') || null"), {
      what: "the refusal",
    });
    assert.match(toast, /E-mail of 'Quintessa Dijkstra\d+'/);
    // Leaving the cell with the same value says nothing more, and the value stays.
    await page("document.activeElement.blur(); return true;");
    assert.equal(await page("return [...document.querySelectorAll('.toast')].filter((t) => t.textContent.includes('E-mail')).length"), 1);
    assert.equal(await page("return document.querySelector('.cell-input')?.value"), "not-an-address");
    assert.equal(await page("return document.querySelector('.cell-input').getAttribute('aria-invalid')"), "true");

    // A second window shows the same row; the fix made here appears there.
    const label = await app.call("window_create", { uri: "/records/contacts" });
    await app.switchToLabel(label);
    await app.waitForPage();
    await until(() => page("return !!document.querySelector('.quick-filter')"), { what: "the table in the second window", timeoutMs: 30000 });
    await quick("quintes");
    await until(async () => (await cellOf(id, "email")) === `p${NEEDLE}@example.com`, { what: "the row in the second window", timeoutMs: 30000 });
    await app.switchToLabel("main");
    await page("const i = document.querySelector('.cell-input'); i.focus(); i.select(); return true;");
    await typeKeys(app, "quintessa@example.com");
    await typeKeys(app, Key.Enter);
    await until(async () => (await cellOf(id, "email")) === "quintessa@example.com", { what: "the saved cell" });
    await app.switchToLabel(label);
    await until(async () => (await cellOf(id, "email")) === "quintessa@example.com", { what: "the change in the second window" });
    await app.switchToLabel("main");
  });

  it("resizes and hides columns", async () => {
    const width = () => page("return Math.round(document.querySelector('.rhead[data-column=email]').getBoundingClientRect().width)");
    const before = await width();
    // Dragged with the mouse.
    const at = await page("const b = document.querySelector(\".col-resize[aria-label='Resize E-mail']\").getBoundingClientRect(); return { x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height / 2) };");
    await app.session.driver.request("POST", `/session/${app.session.id}/actions`, {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [
            { type: "pointerMove", origin: "viewport", x: at.x, y: at.y },
            { type: "pointerDown", button: 0 },
            { type: "pointerMove", origin: "viewport", x: at.x + 20, y: at.y, duration: 50 },
            { type: "pointerMove", origin: "viewport", x: at.x + 40, y: at.y, duration: 50 },
            { type: "pointerUp", button: 0 },
          ],
        },
      ],
    });
    await app.session.driver.request("DELETE", `/session/${app.session.id}/actions`);
    await until(async () => (await width()) === before + 40, { what: "the column dragged wider" });
    // Reached with the keyboard: the handle takes the focus, the arrows widen the column.
    await page("document.querySelector(\".col-resize[aria-label='Resize E-mail']\").focus(); return true;");
    await typeKeys(app, Key.ArrowRight + Key.ArrowRight + Key.ArrowRight);
    await until(async () => (await width()) === before + 70, { what: "the wider column" });
    await click(app, ".columns-menu button");
    await click(app, ".columns-popover input[data-column=job_title]");
    await until(() => page("return !document.querySelector('.rhead[data-column=job_title]')"), { what: "the hidden column" });
    await typeKeys(app, Key.Escape);
    widthBefore = before;
  });

  it("still holds every contact, the edit and the columns after a restart", async () => {
    const home = app.home;
    await app.close({ keepHome: true });
    app = await launchApp({ home });
    await goto(app, "/records/contacts");
    const cols = await until(
      () => page("const e = document.querySelector('.rhead[data-column=email]'); return e && { email: Math.round(e.getBoundingClientRect().width), job: !!document.querySelector('.rhead[data-column=job_title]') }"),
      { what: "the table after the restart", timeoutMs: 30000 },
    );
    assert.deepEqual(cols, { email: widthBefore + 70, job: false });
    const all = await app.call("records_query", { entity: "contacts", offset: 0, limit: 1 });
    assert.equal(all.total, N);
    const hit = await app.call("records_query", { entity: "contacts", text: "quintessa@example", limit: 10 });
    assert.deepEqual(hit.rows.map((r) => [r.first_name, r.email]), [["Quintessa", "quintessa@example.com"]]);
  });
});
