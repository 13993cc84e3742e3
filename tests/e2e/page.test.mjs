// The embedded interface in the real binary: it loads from tessaryn://localhost/, its
// code-split chunks and stylesheet load under the custom scheme, and its IPC global
// answers with the command surface's texts.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { launchApp, until } from "./lib/app.mjs";

describe("interface page", () => {
  let app;
  before(async () => {
    app = await launchApp();
  });
  after(async () => {
    await app?.close();
  });

  it("renders the entry page from the embedded assets", async () => {
    assert.equal(await app.session.title(), "Tessaryn");
    assert.equal(await app.session.url(), "tessaryn://localhost/index.html");
    const page = await app.session.execute(`
      const bar = document.querySelector(".titlebar");
      return {
        label: window.__TESSARYN_IPC__.label,
        shownLabel: document.querySelector('[data-field="label"]')?.textContent,
        kind: document.documentElement.dataset.window,
        buttons: [...document.querySelectorAll(".titlebar-button")].map((b) => b.getAttribute("aria-label")),
        barHeight: bar && getComputedStyle(bar).height,
        secure: window.isSecureContext,
        origin: window.location.origin,
      };`);
    assert.deepEqual(page, {
      label: "main",
      shownLabel: "main",
      kind: "main",
      buttons: ["Minimise", "Maximise", "Close"],
      barHeight: "36px", // the stylesheet loaded
      secure: true,
      origin: "tessaryn://localhost",
    });
  });

  it("loads a code-split chunk through a relative module import", async () => {
    await until(() => app.session.execute("return !!document.querySelector('.panel.events .event-log')"), {
      what: "the event log chunk",
    });
    // The panel above came from a chunk of its own, which the entry module imports by a
    // relative URL; it is served with a script type.
    const chunk = await app.session.executeAsync(`
      const done = arguments[0];
      (async () => {
        const entry = document.querySelector('script[type="module"]').src;
        const code = await (await fetch(entry)).text();
        const name = code.match(/event-log-[\\w-]+\\.js/)?.[0];
        if (!name) return { entry, name: null };
        const res = await fetch(new URL(name, entry));
        return { entry, name, status: res.status, type: res.headers.get("content-type") };
      })().then(done, (e) => done({ error: String(e) }));`);
    assert.match(chunk.entry, /^tessaryn:\/\/localhost\/assets\/index-[\w-]+\.js$/);
    assert.ok(chunk.name, JSON.stringify(chunk));
    assert.equal(chunk.status, 200);
    assert.match(chunk.type, /^text\/javascript/);
  });

  it("lists the open windows in the page", async () => {
    const labels = await until(
      () => app.session.execute("return [...document.querySelectorAll('.window-list li')].map((li) => li.dataset.label)"),
      { what: "the window list" },
    );
    assert.deepEqual(labels, ["main"]);
  });

  it("answers commands and rejects with the command surface's texts", async () => {
    const cases = [
      [["window_list_labels", {}], { ok: true, value: ["main"] }],
      [["window_Create", {}], { ok: false, error: "Command window_Create not found" }],
      [["window_set_title", {}], { ok: false, error: "command window_set_title missing required key title" }],
      [
        ["window_create", { width: "wide" }],
        { ok: false, error: 'invalid args `width` for command `window_create`: invalid type: string "wide", expected f64' },
      ],
    ];
    for (const [[cmd, args], expected] of cases) {
      assert.deepEqual(await app.invoke(cmd, args), expected, cmd);
    }
  });

  it("opens a titled window from the page's New window button", async () => {
    await app.session.execute("document.querySelector('input[name=title]').value = 'From the page'");
    await app.session.click(await app.session.findElement("button[name=new-window]"));
    const labels = await until(
      () =>
        app.session.execute("return [...document.querySelectorAll('.window-list li')].map((li) => li.dataset.label)").then(
          (l) => l.length === 2 && l,
        ),
      { what: "the new window in the page's list" },
    );
    assert.equal(labels[0], "main");
    assert.match(labels[1], /^tessaryn-win-1-[0-9a-f]{8}$/);
    await until(() => app.x11WindowsTitled("From the page").then((ids) => ids.length === 1), {
      what: "a window titled 'From the page'",
    });
    await app.switchToLabel("main");
  });

  it("shows the events the native side sends in the log", async () => {
    await app.recordEvents("gateway:key-changed");
    assert.deepEqual(await app.invoke("gateway_set_key", { key: "e2e-key" }), { ok: true, value: true });
    await app.waitForEvent("gateway:key-changed");
    await until(() => app.session.execute("return !!document.querySelector('.event-log li[data-event=\"gateway:key-changed\"]')"), {
      what: "the event in the page's log",
    });
  });

  it("serves nothing outside the asset set", async () => {
    const status = await app.session.executeAsync(`
      const done = arguments[0];
      fetch("./no-such-file.js").then((r) => done(r.status), (e) => done("error: " + e.message));`);
    assert.ok(status === 404 || String(status).startsWith("error"), String(status));
  });
});
