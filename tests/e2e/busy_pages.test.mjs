// The real binary under trouble from its pages and shells: one window whose page blocks
// its main thread for 10 s holds up neither another window's terminal output nor the
// command bus, and a shell that leaves half a UTF-8 character pending costs the
// application no CPU while it waits.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, it } from "node:test";

import { binaryPath, launchApp, until } from "./lib/app.mjs";

const TICKS_PER_SECOND = 100; // the kernel's clock ticks (USER_HZ) in /proc/<pid>/stat

async function cpuSeconds(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND; // utime + stime
}

const TAKE = `
const [name] = arguments;
const queue = (window.__tessarynE2eEvents ?? {})[name] ?? [];
return queue.splice(0, queue.length);
`;

describe("busy pages and slow shells", () => {
  let app;
  let pid;
  before(async () => {
    app = await launchApp();
    pid = await app.driver.browserPid(binaryPath());
    await until(async () => (await fetch(`http://127.0.0.1:${app.busPort}/v1/health`).catch(() => null))?.ok, {
      what: "the command bus to listen",
    });
  });
  after(async () => {
    await app?.close();
  });

  it("keeps a window's terminal and the bus going while another page blocks for 10 s", async () => {
    const mainHandle = await app.session.windowHandle();
    const label = await app.call("window_create", { title: "Busy window" });
    const busyHandle = await app.switchToLabel(label);
    await app.waitForPage();
    await app.session.switchToWindow(mainHandle);

    await app.recordEvents("terminal:data");
    const sessionId = await app.call("terminal_create_session", { cwd: "/tmp" });
    await app.call("terminal_send_input", {
      sessionId,
      data: "i=0; while [ $i -lt 400 ]; do echo tick-$i; i=$((i+1)); sleep 0.05; done\n",
    });
    await until(async () => (await app.session.execute(TAKE, ["terminal:data"])).length > 0, {
      what: "the first terminal output",
    });

    // The other window's page spins for 10 s, started after this script has answered.
    await app.session.switchToWindow(busyHandle);
    await app.session.execute(
      `setTimeout(() => {
        const start = Date.now();
        while (Date.now() < start + 10000) {}
        window.__spunMs = Date.now() - start;
      }, 50);
      return true;`,
    );
    await app.session.switchToWindow(mainHandle);
    await sleep(300);

    const started = Date.now();
    let lastOutput = Date.now();
    let longestGap = 0;
    let ticks = 0;
    let slowestHealth = 0;
    while (Date.now() - started < 8000) {
      const t0 = Date.now();
      const health = await fetch(`http://127.0.0.1:${app.busPort}/v1/health`);
      slowestHealth = Math.max(slowestHealth, Date.now() - t0);
      assert.equal(health.status, 200);
      const events = await app.session.execute(TAKE, ["terminal:data"]);
      const now = Date.now();
      const got = events.filter((e) => e.payload.sessionId === sessionId);
      if (got.length > 0) {
        longestGap = Math.max(longestGap, now - lastOutput);
        lastOutput = now;
        ticks += got.map((e) => e.payload.data).join("").split("tick-").length - 1;
      }
      await sleep(100);
    }
    longestGap = Math.max(longestGap, Date.now() - lastOutput);
    console.log(`busy page: ${ticks} ticks in 8 s, longest gap ${longestGap} ms, slowest health ${slowestHealth} ms`);
    assert.ok(ticks >= 40, `only ${ticks} ticks reached the window in 8 s`);
    assert.ok(longestGap < 2000, `terminal output stopped for ${longestGap} ms`);
    assert.ok(slowestHealth < 1000, `/v1/health took ${slowestHealth} ms`);
    await app.call("terminal_kill_session", { sessionId }).catch(() => {});
    // The page did spin all along (this waits for it to come back).
    await app.session.switchToWindow(busyHandle);
    assert.ok((await app.session.execute("return window.__spunMs")) >= 10000);
    await app.session.switchToWindow(mainHandle);
  });

  it("spends no CPU while a shell leaves half a character pending", async () => {
    await app.recordEvents("terminal:data");
    const sessionId = await app.call("terminal_create_session", { cwd: "/tmp" });
    await app.call("terminal_send_input", { sessionId, data: "printf '\\342\\202'; sleep 4; printf '\\254'; echo\n" });
    await sleep(800); // the command echoed and the first two bytes out
    const before = await cpuSeconds(pid);
    await sleep(3000);
    const spent = (await cpuSeconds(pid)) - before;
    console.log(`split character: ${spent.toFixed(2)} s of CPU in 3 s`);
    assert.ok(spent < 0.3, `${spent} s of CPU in 3 s while the character waited`);
    // The character arrives whole once the shell sends its last byte.
    let text = "";
    await app.waitForEvent("terminal:data", {
      pred: (e) => {
        if (e.payload.sessionId === sessionId) text += e.payload.data;
        return text.includes("€");
      },
      timeoutMs: 10000,
    });
  });
});
