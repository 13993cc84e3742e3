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
    assert.equal(await app.session.url(), "tessaryn://localhost/index.html#/records"); // the first screen
    const page = await app.session.execute(`
      const bar = document.querySelector(".titlebar");
      return {
        label: window.__TESSARYN_IPC__.label,
        shownLabel: document.querySelector('[data-status="window"]')?.textContent,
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
      barHeight: "38px", // the stylesheet loaded
      secure: true,
      origin: "tessaryn://localhost",
    });
  });

  it("loads a code-split chunk through a relative module import", async () => {
    await app.session.execute("document.querySelector('.nav-item[data-screen=settings]').click()");
    await until(() => app.session.execute("return !!document.querySelector('.settings [data-section=ui-control]')"), {
      what: "the settings chunk",
    });
    // The screen above came from a chunk of its own, which the entry module imports by a
    // relative URL; it is served with a script type.
    const chunk = await app.session.executeAsync(`
      const done = arguments[0];
      (async () => {
        const entry = document.querySelector('script[type="module"]').src;
        const code = await (await fetch(entry)).text();
        const name = code.match(/settings-[\\w-]+\\.js/)?.[0];
        if (!name) return { entry, name: null };
        const res = await fetch(new URL(name, entry));
        return { entry, name, status: res.status, type: res.headers.get("content-type") };
      })().then(done, (e) => done({ error: String(e) }));`);
    assert.match(chunk.entry, /^tessaryn:\/\/localhost\/assets\/index-[\w-]+\.js$/);
    assert.ok(chunk.name, JSON.stringify(chunk));
    assert.equal(chunk.status, 200);
    assert.match(chunk.type, /^text\/javascript/);
  });

  it("lists the registered screens in the navigation panel", async () => {
    const screens = await until(
      () => app.session.execute("return [...document.querySelectorAll('.nav-item')].map((a) => a.dataset.screen)"),
      { what: "the navigation" },
    );
    assert.deepEqual(screens.slice(0, 1), ["records"]);
    assert.equal(screens.at(-1), "settings");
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

  it("opens the current screen in a new window from the title bar", async () => {
    await app.session.click(await app.session.findElement("button[aria-label='Open in new window']"));
    const labels = await until(() => app.call("window_list_labels").then((l) => l.length === 2 && l), {
      what: "the new window",
    });
    assert.equal(labels[0], "main");
    assert.match(labels[1], /^tessaryn-win-1-[0-9a-f]{8}$/);
    await app.switchToLabel(labels[1]);
    await app.waitForPage();
    const page = await app.session.execute(
      "return { kind: document.documentElement.dataset.window, route: window.__TESSARYN_DESKTOP_CONTROL__.getState().route, w: innerWidth, h: innerHeight }",
    );
    assert.deepEqual(page, { kind: "secondary", route: "/settings", w: 1100, h: 750 });
    await app.session.execute("setTimeout(() => window.__TESSARYN_IPC__.invoke('host_window_close', {}), 100); return true;");
    await app.switchToLabel("main");
  });

  it("serves nothing outside the asset set", async () => {
    const status = await app.session.executeAsync(`
      const done = arguments[0];
      fetch("./no-such-file.js").then((r) => done(r.status), (e) => done("error: " + e.message));`);
    assert.ok(status === 404 || String(status).startsWith("error"), String(status));
  });
  it("runs every screen under script-src 'self' without a policy violation", async () => {
    // No inline script, no eval: the policy forbids both, and a page that needed either
    // would raise a violation here (the entry script itself loaded, or nothing would show).
    await app.session.execute(`
      window.__cspViolations = [];
      document.addEventListener("securitypolicyviolation", (e) =>
        window.__cspViolations.push(e.violatedDirective + " " + e.blockedURI + " " + (e.sourceFile ?? "")));
      return true;`);
    const routes = await app.session.execute(
      "return [...document.querySelectorAll('nav a[href^=\"#/\"]')].map((a) => a.getAttribute('href').slice(1))",
    );
    assert.ok(routes.length >= 5, JSON.stringify(routes));
    for (const route of [...routes, "/records"]) {
      await app.session.executeAsync(
        "const [route, done] = arguments; window.__TESSARYN_DESKTOP_CONTROL__.execute('desktop', 'navigate', { route }).then(done, done);",
        [route],
      );
      await until(() => app.session.execute("return document.querySelector('.content') !== null"), { what: route });
      await new Promise((r) => setTimeout(r, 700));
    }
    assert.deepEqual(await app.session.execute("return window.__cspViolations"), []);
  });
});
