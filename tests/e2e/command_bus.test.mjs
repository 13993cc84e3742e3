// The command bus in the real binary: health and the token over real HTTP, and a page
// that answers bridge requests so that GET /v1/commands returns its data.
import assert from "node:assert/strict";
import { readFile, stat } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { launchApp, until } from "./lib/app.mjs";

describe("command bus", () => {
  let app;
  let base;
  before(async () => {
    app = await launchApp();
    base = `http://127.0.0.1:${app.busPort}`;
    await until(async () => (await fetch(`${base}/v1/health`).catch(() => null))?.ok, {
      what: "the command bus to listen",
    });
  });
  after(async () => {
    await app?.close();
  });

  it("publishes its address and token in an owner-only control file", async () => {
    const path = join(app.home, ".tessaryn", "desktop-control.json");
    const info = JSON.parse(await readFile(path, "utf8"));
    assert.equal(info.port, app.busPort);
    assert.equal(info.url, base);
    assert.match(info.token, /^[0-9a-f]{64}$/);
    assert.equal((await stat(path)).mode & 0o777, 0o600);
    assert.deepEqual(await app.call("command_bus_get_info"), info);
  });

  it("answers health without a token and refuses other routes without one", async () => {
    const health = await fetch(`${base}/v1/health?probe=1`);
    assert.equal(health.status, 200);
    const body = await health.json();
    assert.equal(body.status, "ok");
    assert.equal(body.port, app.busPort);

    const refused = await fetch(`${base}/v1/commands`);
    assert.equal(refused.status, 401);
    assert.equal((await refused.json()).ok, false);
  });

  it("refuses a body nested 100,000 deep with 400 and keeps running", async () => {
    const info = await app.call("command_bus_set_enabled", { enabled: true });
    const deep = "[".repeat(100000) + "]".repeat(100000);
    for (const body of [`{"domain":"desktop","action":"navigate","payload":${deep}}`, '{"a":'.repeat(100000)]) {
      const res = await fetch(`${base}/v1/commands/execute`, {
        method: "POST",
        headers: { Authorization: `Bearer ${info.token}`, "Content-Type": "application/json" },
        body,
      });
      assert.equal(res.status, 400);
      assert.equal((await res.json()).error, "Invalid JSON body: JSON is nested deeper than the limit of 256 levels");
    }
    assert.equal((await fetch(`${base}/v1/health`)).status, 200);
    assert.ok(Array.isArray(await app.call("window_list_labels")));
  });

  it("refuses IPC arguments nested deeper than the limit and keeps running", async () => {
    const error = await app.session.executeAsync(`const done = arguments[0];
      let deep = 1;
      for (let i = 0; i < 2000; i++) deep = [deep];
      window.__TESSARYN_IPC__.invoke("window_list_labels", { deep }).then(() => done("resolved"), (e) => done(String(e)));`);
    assert.equal(error, "Invalid IPC message: JSON is nested deeper than the limit of 256 levels");
    assert.ok(Array.isArray(await app.call("window_list_labels")));
  });

  it("carries a catalog request to the page and the page's answer back", async () => {
    const { token } = await app.call("command_bus_get_info");
    const res = await fetch(`${base}/v1/commands`, { headers: { Authorization: `Bearer ${token}` } });
    assert.equal(res.status, 200);
    const body = await res.json();
    assert.equal(body.ok, true);
    assert.equal(body.window_label, "main");
    const ids = body.data.commands.map((c) => c.id);
    assert.ok(ids.includes("desktop:navigate") && ids.includes("form:open_new"), ids.join(", "));
  });
});
