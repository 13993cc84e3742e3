// Daily use in the real binary: the palette's commands in the bus catalog, the details
// panel (only where a screen has details, always the current record), record forms inside
// the window (six at once, Escape closing one) and where focus goes after a dialog and a
// form closes.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { launchApp, until } from "./lib/app.mjs";
import { Key, click, execute, screenshot, typeKeys } from "./lib/ui.mjs";

describe("daily use", () => {
  let app;
  const page = (script, args = []) => app.session.execute(script, args);
  const state = async () => (await execute(app, "desktop", "query_state")).value;
  const ok = async (domain, action, payload) => {
    const r = await execute(app, domain, action, payload);
    assert.ok(r.ok, `${domain}:${action} -> ${JSON.stringify(r)}`);
    return r.value;
  };
  const focused = () =>
    page(`const a = document.activeElement;
      return a && a !== document.body ? { tag: a.tagName, name: a.getAttribute("name"), text: a.textContent.trim().slice(0, 40), inForm: a.closest("[data-panel]")?.getAttribute("data-panel") ?? null } : null;`);

  before(async () => {
    app = await launchApp();
    await page("window.localStorage.removeItem('tessaryn:panels'); return true;");
  });
  after(async () => {
    await app?.close();
  });

  it("lists every palette command in the catalog with the palette's title", async () => {
    await ok("desktop", "toggle_panel", { panel: "command_palette", open: true });
    const rows = await until(
      () =>
        page(`const rows = [...document.querySelectorAll(".palette [data-action]")];
          return rows.length > 10 ? rows.map((r) => ({ id: r.dataset.action, title: r.querySelector(".palette-title").textContent, shortcut: r.querySelector("kbd")?.textContent ?? null })) : null;`),
      { what: "the palette's rows" },
    );
    await ok("desktop", "toggle_panel", { panel: "command_palette", open: false });
    const catalog = await page("return window.__TESSARYN_DESKTOP_CONTROL__.getCatalog(true).commands");
    const byId = Object.fromEntries(catalog.map((c) => [c.id, c]));
    for (const row of rows) {
      const d = byId[row.id];
      assert.ok(d, `${row.id} is missing from the catalog`);
      assert.equal(d.title, row.title, row.id);
      assert.equal(d.shortcut ?? null, row.shortcut, row.id);
      assert.ok(typeof d.section === "string" && d.tier >= 0 && d.tier <= 3, row.id);
    }
    // The actions this work added are there, each runnable through desktop:execute.
    const runnable = byId["desktop:execute"].payloadSchema.properties.commandId.enum;
    for (const id of ["vault:new_note", "vault:rename", "vault:delete", "terminal:find", "terminal:close_tab", "terminal:next_tab", "terminal:previous_tab", "agent:stop_run", "settings:show_appearance", "go:ports", "go:install"]) {
      assert.ok(byId[id]?.title, `${id} is described`);
      assert.ok(runnable.includes(id), `${id} runs over the bus`);
    }
  });

  it("shows the details panel only for the current screen's selection, with the current values", async () => {
    await ok("desktop", "navigate", { route: "/records/contacts" });
    const form = await ok("form", "open_new", { entity: "contacts" });
    await ok("form", "set_field", { form_id: form.form_id, field: "first_name", value: "Grace" });
    await ok("form", "set_field", { form_id: form.form_id, field: "last_name", value: "Hopper" });
    await ok("form", "set_field", { form_id: form.form_id, field: "email", value: "grace@example.com" });
    const saved = await ok("form", "submit", { form_id: form.form_id });
    // Saved forms may stay open; this one is done with.
    await execute(app, "form", "close", { form_id: form.form_id, discard: true });
    assert.equal((await state()).details.shown, false, "nothing is selected yet");
    assert.equal(await page("return document.querySelector('aside.details') === null"), true);
    await until(() => page("return document.querySelectorAll('.rrow').length > 0"), { what: "the table's rows" });
    await page("document.querySelector('.rrow [data-field=last_name]').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 })); return true;");
    await until(() => page("return document.querySelector('aside.details .details-title')?.textContent === 'Grace Hopper'"), { what: "the details of the selected contact" });
    const details = (await state()).details;
    assert.equal(details.shown, true);
    assert.equal(details.entity, "contacts");
    const id = details.record_id;
    assert.ok(id && (saved.record_id === undefined || saved.record_id === id), JSON.stringify({ details, saved }));
    // An edit made elsewhere (the bus) shows in the panel.
    await ok("table", "set_cells", { cells: [{ record_id: id, column: "last_name", value: "Murray Hopper" }] });
    await until(() => page("return document.querySelector('aside.details .details-title')?.textContent === 'Grace Murray Hopper'"), {
      what: "the details panel to follow the edit",
    });
    await until(() => page("return document.querySelector('aside.details')?.textContent.includes('Murray Hopper') === true"), { what: "the field's new value" });
    // Another entity's table: the contact leaves the panel.
    await ok("desktop", "navigate", { route: "/records/companies" });
    await until(() => page("return document.querySelector('aside.details') === null"), { what: "the panel to close on the companies table" });
    // The vault has no details panel at all, and the toggle says so.
    await ok("desktop", "navigate", { route: "/vault" });
    await until(() => page("return document.querySelector('main .vault-screen, main .empty, main .state-box') !== null"), { what: "the vault screen" });
    assert.equal(await page("return document.querySelector('aside.details')"), null);
    assert.equal((await state()).details.shown, false);
    assert.equal(await page("return document.querySelector('button[aria-label^=\"Toggle details panel\"]')"), null);
    // Closing it on the records screen is remembered there.
    await ok("desktop", "navigate", { route: "/records/contacts" });
    await page("document.querySelector('.rrow [data-field=last_name]').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 })); return true;");
    await until(() => page("return document.querySelector('aside.details') !== null"), { what: "the panel on a new selection" });
    await ok("desktop", "toggle_panel", { panel: "right", open: false });
    await ok("desktop", "navigate", { route: "/settings" });
    await ok("desktop", "navigate", { route: "/records/contacts" });
    await page("document.querySelector('.rrow [data-field=last_name]').dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 })); return true;");
    await page("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
    assert.equal(await page("return document.querySelector('aside.details')"), null, "closed on Records, it stays closed there");
    await ok("desktop", "toggle_panel", { panel: "right", open: true });
  });

  it("keeps six record forms inside the window, and Escape closes a clean one", async () => {
    for (const [width, height] of [
      [1280, 800],
      [1920, 1080],
    ]) {
      await app.session.driver.request("POST", `/session/${app.session.id}/window/rect`, { width, height });
      await until(() => page("return window.innerWidth > 0 && Math.abs(window.outerWidth - arguments[0]) < 40", [width]).catch(() => true), { what: "the window size" });
      const ids = [];
      for (let i = 0; i < 6; i++) ids.push((await ok("form", "open_new", { entity: i % 2 ? "companies" : "contacts" })).form_id);
      const boxes = await until(
        () =>
          page(`const f = [...document.querySelectorAll(".floating")];
            return f.length === 6 ? { w: innerWidth, h: innerHeight, boxes: f.map((e) => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom, e.classList.contains("docked")]; }) } : null;`),
        { what: "six forms" },
      );
      for (const [l, t, r, b] of boxes.boxes) {
        assert.ok(l >= 0 && t >= 0 && r <= boxes.w && b <= boxes.h, `a form at ${[l, t, r, b]} in ${boxes.w}x${boxes.h}`);
      }
      await screenshot(app, `daily-six-forms-${width}x${height}`);
      // Escape in the topmost (clean) form closes it.
      const top = ids[ids.length - 1];
      await page(`document.querySelector('[data-panel="${top}"] input').focus(); return true;`);
      await typeKeys(app, Key.Escape);
      await until(() => page("return document.querySelectorAll('.floating').length === 5"), { what: "Escape to close the clean form" });
      for (const id of ids.slice(0, 5)) await ok("form", "close", { form_id: id, discard: true });
    }
  });

  it("returns focus to the opener after a dialog and after a form", async () => {
    await ok("desktop", "navigate", { route: "/records/contacts" });
    await until(() => page("return [...document.querySelectorAll('.records-head button')].some((b) => b.textContent.includes('New contact'))"), {
      what: "the New contact button",
    });
    await page("[...document.querySelectorAll('.records-head button')].find((b) => b.textContent.includes('New contact')).focus(); return true;");
    await typeKeys(app, Key.Enter);
    const formField = await until(async () => {
      const f = await focused();
      return f?.inForm ? f : null;
    }, { what: "focus in the new form" });
    await typeKeys(app, "Ada");
    // Dirty: Escape asks first; the dialog is in the state's dialogs.
    await typeKeys(app, Key.Escape);
    await until(async () => (await state()).dialogs.length === 1, { what: "the discard dialog" });
    await typeKeys(app, Key.Escape);
    await until(async () => (await state()).dialogs.length === 0, { what: "the dialog to close" });
    const afterDialog = await until(() => focused(), { what: "focus after the dialog" });
    assert.equal(afterDialog.inForm, formField.inForm, `after the dialog focus is back in the form: ${JSON.stringify(afterDialog)}`);
    // Discard: the form goes, focus returns to the button that opened it.
    await typeKeys(app, Key.Escape);
    await until(async () => (await state()).dialogs.length === 1, { what: "the discard dialog again" });
    await page("[...document.querySelectorAll('[role=alertdialog] button')].find((b) => b.textContent === 'Discard').focus(); return true;");
    await typeKeys(app, Key.Enter);
    await until(() => page("return document.querySelectorAll('.floating').length === 0"), { what: "the form to close" });
    const afterForm = await until(() => focused(), { what: "focus after the form" });
    assert.equal(afterForm.tag, "BUTTON");
    assert.match(afterForm.text, /New contact/);
  });
});
