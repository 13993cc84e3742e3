// Child processes of the real binary: a background program started by an installer run
// holds none of the application's descriptors (so the command bus's port is free once
// the application has exited) and does not hold up the installer's result.
import assert from "node:assert/strict";
import { readdir, readlink } from "node:fs/promises";
import { createServer } from "node:net";
import { after, describe, it } from "node:test";

import { launchApp, until } from "./lib/app.mjs";

function canListen(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
  });
}

async function descriptorsOf(pid) {
  const out = {};
  for (const fd of await readdir(`/proc/${pid}/fd`)) {
    out[fd] = await readlink(`/proc/${pid}/fd/${fd}`).catch(() => "?");
  }
  return out;
}

describe("installer children", () => {
  let app;
  let background;
  after(async () => {
    if (background) {
      try {
        process.kill(background, "SIGKILL");
      } catch {
        // already gone
      }
    }
    await app?.close();
  });

  it("keep no descriptor of ours and leave the bus port free after exit", async () => {
    app = await launchApp();
    await until(async () => (await fetch(`http://127.0.0.1:${app.busPort}/v1/health`).catch(() => null))?.ok, {
      what: "the command bus to listen",
    });

    // The background program keeps the run's output pipe open; the result still comes
    // back as soon as the shell has ended.
    const started = Date.now();
    const result = await app.call("installer_run_install", { command: "sleep 120 & echo $!" });
    assert.equal(result.success, true, JSON.stringify(result));
    assert.ok(Date.now() - started < 60000, "the result waited for the background program");
    background = Number(result.output);
    assert.ok(background > 0, `no pid in ${JSON.stringify(result.output)}`);

    const fds = await descriptorsOf(background);
    const extra = Object.entries(fds).filter(([fd]) => Number(fd) > 2);
    assert.deepEqual(extra, [], `descriptors beyond the standard streams: ${JSON.stringify(fds)}`);
    for (const target of Object.values(fds)) assert.doesNotMatch(target, /^socket:/);

    const port = app.busPort;
    await app.close();
    app = null;
    // The background program is still running: the port must be free all the same.
    assert.ok(await descriptorsOf(background));
    await until(() => canListen(port), { what: "the bus port to be free", timeoutMs: 15000 });
  });
});
