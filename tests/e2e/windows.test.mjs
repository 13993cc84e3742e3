// The window manager in the real binary: secondary windows on routes, their size, title
// and place, the list of labels and retitling, observed through WebDriver and X11.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { launchApp, until } from "./lib/app.mjs";

const LABEL = /^tessaryn-win-(\d+)-[0-9a-f]{8}$/;
const ORIGIN = "tessaryn://localhost/";

function byteOrder(a, b) {
  return Buffer.compare(Buffer.from(a), Buffer.from(b));
}

describe("window manager", () => {
  let app;
  const created = [];

  // Opens a window, checks its label and returns what its page reports.
  async function open(args) {
    const label = await app.call("window_create", args);
    assert.match(label, LABEL);
    created.push(label);
    await app.switchToLabel(label);
    await app.waitForPage();
    const page = await app.session.execute(`return {
      url: location.href.split("#")[0], // the route after "#" is the page's own
      kind: document.documentElement.dataset.window,
      route: new URLSearchParams(location.search).get("uri"),
      shown: location.hash,
      width: window.innerWidth,
      height: window.innerHeight,
      title: document.title,
    }`);
    await app.switchToLabel("main");
    return { label, ...page };
  }

  before(async () => {
    app = await launchApp();
  });
  after(async () => {
    await app?.close();
  });

  it("opens a window on a route, held at the minimum size, titled and cascaded", async () => {
    const [mainId] = await until(() => app.x11WindowsTitled("Tessaryn").then((ids) => ids.length === 1 && ids), {
      what: "the main window on the display",
    });
    const mainGeometry = await app.x11Geometry(mainId);

    const w = await open({ uri: "/records/42?tab=notes", title: " Sales ", width: 640, height: 480 });
    assert.equal(LABEL.exec(w.label)[1], "1", "the first window after start takes index 1");
    assert.deepEqual(
      { url: w.url, kind: w.kind, route: w.route, width: w.width, height: w.height, title: w.title },
      {
        url: `${ORIGIN}index.html?uri=%2Frecords%2F42%3Ftab%3Dnotes&window=secondary`,
        kind: "secondary",
        route: "/records/42?tab=notes",
        width: 900,
        height: 600,
        title: "Tessaryn",
      },
    );

    // The page opened on that route.
    assert.equal(w.shown, "#/records/42?tab=notes");

    // The native window: trimmed title, no frame (the X11 size is the page's), placed 56
    // pixels from the main window (index 1).
    const [id] = await until(() => app.x11WindowsTitled("Sales").then((ids) => ids.length === 1 && ids), {
      what: "a window titled Sales",
    });
    const g = await app.x11Geometry(id);
    assert.deepEqual(g, { x: mainGeometry.x + 56, y: mainGeometry.y + 56, width: 900, height: 600 });
  });

  it("maps routes and sizes as the interface asks", async () => {
    const cases = [
      [{}, { url: `${ORIGIN}index.html?window=secondary`, route: null, width: 1400, height: 900 }],
      [{ uri: " / ", path: "/dashboard" }, { url: `${ORIGIN}index.html?window=secondary`, route: null, width: 1400, height: 900 }],
      [
        { path: "/dashboard", width: 1600, height: 700 },
        { url: `${ORIGIN}index.html?uri=%2Fdashboard&window=secondary`, route: "/dashboard", width: 1600, height: 700 },
      ],
      [
        { uri: "/caf\u00e9 & co", title: "   " },
        { url: `${ORIGIN}index.html?uri=%2Fcaf%C3%A9%20%26%20co&window=secondary`, route: "/caf\u00e9 & co", width: 1400, height: 900 },
      ],
    ];
    for (const [args, expected] of cases) {
      const w = await open(args);
      assert.deepEqual({ url: w.url, route: w.route, width: w.width, height: w.height }, expected, JSON.stringify(args));
      assert.equal(w.kind, "secondary");
    }
    // Indices keep counting across calls.
    const indices = created.map((l) => Number(LABEL.exec(l)[1]));
    assert.deepEqual(indices, [1, 2, 3, 4, 5]);
  });

  it("lists main first, then the secondary windows in byte order", async () => {
    const labels = await app.call("window_list_labels");
    assert.deepEqual(labels, ["main", ...[...created].sort(byteOrder)]);
    // The same list from a secondary window.
    await app.switchToLabel(created[0]);
    assert.deepEqual(await app.call("window_list_labels"), labels);
    await app.switchToLabel("main");
  });

  it("retitles windows by label and answers false for unknown ones", async () => {
    assert.deepEqual(await app.invoke("window_set_title", { title: "Inbox" }), { ok: true, value: true });
    await until(() => app.x11WindowsTitled("Inbox").then((ids) => ids.length === 1), { what: "the main window titled Inbox" });

    // Applied exactly as passed: no trimming, no default.
    assert.deepEqual(await app.invoke("window_set_title", { label: created[1], title: "  Spaced  " }), { ok: true, value: true });
    await until(() => app.x11WindowsTitled("  Spaced  ").then((ids) => ids.length === 1), { what: "a window titled '  Spaced  '" });

    assert.deepEqual(await app.invoke("window_set_title", { label: "tessaryn-win-999-00000000", title: "x" }), {
      ok: true,
      value: false,
    });
  });

  it("answers false for the main window once it is closed", async () => {
    await app.switchToLabel("main");
    await app.session.closeWindow();
    await app.switchToLabel(created[0]);
    const labels = await until(
      () => app.call("window_list_labels").then((l) => !l.includes("main") && l),
      { what: "main to leave the list" },
    );
    assert.deepEqual(labels, [...created].sort(byteOrder));
    assert.deepEqual(await app.invoke("window_set_title", { title: "x" }), { ok: true, value: false });
    assert.deepEqual(await app.invoke("window_set_title", { label: created[0], title: "Still here" }), {
      ok: true,
      value: true,
    });
  });
});
