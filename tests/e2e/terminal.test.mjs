// Terminal sessions in the real binary: a page opens a shell, types into it, sees its
// output, and closing the page's window ends the session.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { launchApp, until } from "./lib/app.mjs";

describe("terminal sessions", () => {
  let app;
  before(async () => {
    app = await launchApp();
  });
  after(async () => {
    await app?.close();
  });

  it("echoes typed input and ends with the window that opened it", async () => {
    const label = await app.call("window_create", { title: "Terminal window" });
    await app.recordEvents("terminal:exit"); // the main window watches for the end

    await app.switchToLabel(label);
    await app.waitForPage();
    await app.recordEvents("terminal:data");
    const sessionId = await app.call("terminal_create_session", { cwd: "/tmp" });
    assert.match(sessionId, /^session-\d+$/);
    await app.call("terminal_send_input", { sessionId, data: "echo tessaryn-$((6*7))\n" });
    let text = "";
    await app.waitForEvent("terminal:data", {
      pred: (e) => {
        if (e.payload.sessionId === sessionId) text += e.payload.data;
        return text.includes("tessaryn-42");
      },
      timeoutMs: 15000,
    });

    // Close the window from its own page; its sessions end with it. The close is queued
    // so this script answers before its page goes away.
    await app.session.execute(
      "setTimeout(() => window.__TESSARYN_IPC__.invoke('host_window_close', {}), 100); return true;",
    );
    await app.switchToLabel("main");
    const exit = await app.waitForEvent("terminal:exit", {
      pred: (e) => e.payload.sessionId === sessionId,
      timeoutMs: 15000,
    });
    assert.deepEqual(exit.payload, { sessionId });
    assert.deepEqual(await app.invoke("terminal_send_input", { sessionId, data: "x" }), {
      ok: false,
      error: `Session ${sessionId} not found`,
    });
    assert.deepEqual(await app.call("window_list_labels"), ["main"]);
  });
});
