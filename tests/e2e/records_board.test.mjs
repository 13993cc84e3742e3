// The deals board and the dashboard in the real binary over the native record store: three
// deals show in their stages' columns with the columns' totals, one moves to another stage
// with the keyboard through its card's menu and keeps the focus, the store holds the new
// stage, and the dashboard's charts show the counts and follow a change made elsewhere.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";

import { launchApp, until } from "./lib/app.mjs";
import { axe } from "./lib/agent-kit.mjs";
import { Key, pressChord, typeKeys } from "./lib/ui.mjs";

const F10 = "\uE03A";
const xdotool = (...args) => promisify(execFile)("xdotool", args.map(String));

describe("deals board and dashboard", () => {
  let app;
  const ids = {};
  const page = (script, args = []) => app.session.execute(script, args);
  const waitFor = (script, what, args = []) => until(() => page(script, args), { what, timeoutMs: 15000 });
  const save = (entity, values, id = null) => app.call("records_save", { entity, id, values });

  before(async () => {
    app = await launchApp();
    await app.session.setWindowRect({ x: 0, y: 0, width: 1280, height: 800 });
    const acme = await save("companies", { name: "Acme Ltd" });
    for (const [key, title, stage, amount, close] of [
      ["pilot", "Pilot for Acme", "qualified", 1200.5, null],
      ["renewal", "Renewal 2027", "qualified", 800, "2027-03-14"],
      ["licence", "Site licence", "won", 5000, "2027-02-01"],
    ]) {
      ids[key] = (await save("deals", { title, stage, amount, close_date: close, company_id: acme.id })).id;
    }
    for (const [first, status] of [["Ada", "lead"], ["Bo", "lead"], ["Cy", "customer"]]) {
      await save("contacts", { first_name: first, last_name: "Test", status });
    }
  });
  after(async () => {
    await app?.close();
  });

  const cardsIn = (stage) =>
    page("return [...document.querySelectorAll(`.board-col[data-stage='${arguments[0]}'] .deal-card`)].map((c) => c.dataset.cardId)", [stage]);
  const totalOf = (stage) => page("return Number(document.querySelector(`.board-col[data-stage='${arguments[0]}'] .board-col-total`).dataset.total)", [stage]);

  it("shows a column per stage with the deals, their company and the column's total", async () => {
    await page("location.hash = '/records/deals/board'");
    await waitFor("return document.querySelectorAll('.deal-card').length === 3", "three cards");
    const stages = await page("return [...document.querySelectorAll('.board-col')].map((c) => c.dataset.stage)");
    assert.deepEqual(stages, ["prospecting", "qualified", "proposal", "negotiation", "won", "lost"]);
    assert.deepEqual((await cardsIn("qualified")).sort(), [ids.pilot, ids.renewal].sort());
    assert.deepEqual(await cardsIn("won"), [ids.licence]);
    assert.equal(await totalOf("qualified"), 2000.5);
    assert.equal(await totalOf("won"), 5000);
    const name = await page("return document.querySelector(`[data-card-id='${arguments[0]}'] .deal-card-main`).textContent", [ids.pilot]);
    assert.match(name, /Pilot for Acme.*Acme Ltd.*1,?200\.50/);
    assert.deepEqual(await axe(app, ".deals-board"), []);
  });

  it("moves a deal with the keyboard through its menu, keeps the focus on it and saves the stage", async () => {
    await page("document.querySelector(`[data-card-id='${arguments[0]}'] .deal-card-main`).focus()", [ids.pilot]);
    await pressChord(app, [Key.Shift], F10);
    await waitFor("return document.activeElement?.getAttribute('role') === 'menuitem'", "the card's menu");
    const items = await page("return [...document.querySelectorAll('.deal-menu [role^=menuitem]')].map((b) => b.textContent)");
    assert.deepEqual(items, ["Open deal", "Prospecting", "Qualified", "Proposal", "Negotiation", "Won", "Lost"]);
    assert.deepEqual(await axe(app, ".deal-menu"), []);
    // Open deal, Prospecting, Qualified, Proposal, Negotiation, Won.
    for (let i = 0; i < 5; i++) await typeKeys(app, Key.ArrowDown);
    assert.equal(await page("return document.activeElement.textContent"), "Won");
    await typeKeys(app, Key.Enter);
    await waitFor(`return [...document.querySelectorAll(".board-col[data-stage='won'] .deal-card")].length === 2`, "the card in Won");
    assert.equal(
      await page("return document.activeElement === document.querySelector(`[data-card-id='${arguments[0]}'] .deal-card-main`)", [ids.pilot]),
      true,
      "the moved card keeps the focus",
    );
    assert.equal(await page("return !!document.querySelector('.deal-menu')"), false);
    const stored = await until(async () => {
      const r = await app.call("records_get", { entity: "deals", id: ids.pilot });
      return r.record?.stage === "won" ? r.record : null;
    }, { what: "the saved stage" });
    assert.equal(stored.title, "Pilot for Acme");
    assert.equal(await totalOf("won"), 6200.5);
    assert.equal(await totalOf("qualified"), 800);
  });

  it("follows a stage change made elsewhere", async () => {
    await save("deals", { stage: "lost" }, ids.renewal);
    await waitFor("return document.querySelector(`.board-col[data-stage='lost'] [data-card-id='${arguments[0]}']`) !== null", "the card in Lost", [ids.renewal]);
    assert.deepEqual(await cardsIn("qualified"), []);
  });

  it("moves a deal dragged with the mouse onto another column", async () => {
    // A real drag: X pointer events through GTK's drag and drop into the web view.
    const [win] = await app.x11WindowsTitled("Tessaryn");
    const g = await app.x11Geometry(win);
    const centre = (css) =>
      page("const b = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: Math.round(b.x + b.width / 2), y: Math.round(b.y + 24) }", [css]);
    const from = await centre(`[data-card-id='${ids.licence}'] .deal-card-main`);
    const to = await centre(".board-col[data-stage='negotiation']");
    await xdotool("mousemove", g.x + from.x, g.y + from.y);
    await xdotool("mousedown", 1);
    // Moves on until the column shows it takes the drop; each step is another motion event.
    let step = 0;
    await until(
      async () => {
        step = Math.min(step + 1, 10);
        await xdotool("mousemove", g.x + from.x + ((to.x - from.x) * step) / 10, g.y + from.y + ((to.y - from.y) * step) / 10 + (step % 2));
        return step === 10 && (await page("return !!document.querySelector(`.board-col[data-stage='negotiation'].drop-target`)"));
      },
      { what: "the column to take the drop", timeoutMs: 15000 },
    );
    await xdotool("mouseup", 1);
    await waitFor("return document.querySelector(`.board-col[data-stage='negotiation'] [data-card-id='${arguments[0]}']`) !== null", "the card in Negotiation", [ids.licence]);
    await until(async () => (await app.call("records_get", { entity: "deals", id: ids.licence })).record?.stage === "negotiation", { what: "the dragged stage saved" });
    assert.equal(await page("return document.querySelector('.drop-target')"), null);
    // Back to Won through the bus command, which the board follows.
    const r = await app.session.executeAsync(
      "const [p, done] = arguments; window.__TESSARYN_DESKTOP_CONTROL__.execute('records', 'move_deal_stage', p).then(done, (e) => done({ error: String(e) }));",
      [{ id: ids.licence, stage: "won" }],
    );
    assert.deepEqual(r.data, { id: ids.licence, title: "Site licence", stage: "won", previous_stage: "negotiation" }, JSON.stringify(r));
    await waitFor("return document.querySelector(`.board-col[data-stage='won'] [data-card-id='${arguments[0]}']`) !== null", "the card back in Won", [ids.licence]);
  });

  it("shows the dashboard's counts from the store and follows changes", async () => {
    await page("document.querySelector('.nav-item[data-screen=dashboard]').click()");
    const cell = (chart, key) =>
      page("const td = document.querySelector(`table[data-chart='${arguments[0]}'] tr[data-key='${arguments[1]}'] td`); return td ? td.textContent : null", [chart, key]);
    await waitFor("return document.querySelectorAll('table[data-chart]').length === 3", "the three charts");
    assert.match(await cell("deals-amount-by-stage", "won"), /^6,?200\.50$/);
    assert.match(await cell("deals-amount-by-stage", "lost"), /^800$/);
    assert.equal(await cell("deals-amount-by-stage", "prospecting"), "0");
    // Won: the licence closes in February; the pilot has no close date.
    assert.equal(await cell("deals-won-per-month", "2027-02"), "1");
    assert.match(await page("return document.querySelector(`figure[data-chart='deals-won-per-month'] figcaption`).textContent"), /1 without a close date/);
    assert.equal(await cell("contacts-by-status", "lead"), "2");
    assert.equal(await cell("contacts-by-status", "customer"), "1");
    assert.equal(await cell("contacts-by-status", "active"), "0");
    assert.deepEqual(await axe(app, ".dashboard"), []);

    await save("contacts", { first_name: "Di", last_name: "Test", status: "customer" });
    await until(async () => (await cell("contacts-by-status", "customer")) === "2", { what: "the contacts chart to follow" });
    // "Show table" shows the numbers in place of the bars.
    await page("document.querySelector(`figure[data-chart='contacts-by-status'] .dash-card-head button`).click()");
    await waitFor("return document.querySelector(`table[data-chart='contacts-by-status']`).classList.contains('dash-table')", "the table shown");
    assert.equal(await page("return document.querySelector(`figure[data-chart='contacts-by-status'] .dash-bars`)"), null);
  });
});
