// Browser storage across exits in the real binary: what a page stored just before the
// application ended is there after the next start on the same home folder, whichever way
// the application ended (its last window closed, host_process_exit, SIGTERM). The
// application counts as ended when its process has: whatever it leaves running then
// (engine processes still writing) is killed at that moment, as the end of a session or
// a restart would cut it short.
// TESSARYN_E2E_EXIT_CYCLES sets how many set/exit/start cycles run (default 6).
import assert from "node:assert/strict";
import { readdir, readFile, rm } from "node:fs/promises";
import { after, describe, it } from "node:test";

import { binaryPath, launchApp, until } from "./lib/app.mjs";

const CYCLES = Number(process.env.TESSARYN_E2E_EXIT_CYCLES || 6);

// Stores `value` under a local-storage key and as an IndexedDB record (the record's
// transaction completes first), then ends the application at once in the way asked.
const STORE_AND_END = `
const [value, how, done] = arguments;
const open = indexedDB.open("tessaryn-e2e-exit", 1);
open.onupgradeneeded = () => open.result.createObjectStore("kv");
open.onerror = () => done("indexedDB open failed: " + open.error);
open.onsuccess = () => {
  const tx = open.result.transaction("kv", "readwrite");
  tx.objectStore("kv").put(value, "last");
  tx.onerror = () => done("indexedDB put failed: " + tx.error);
  tx.oncomplete = () => {
    localStorage.setItem("tessaryn-e2e:last", value);
    // A moment for this script's answer to leave before the window goes.
    const ipc = window.__TESSARYN_IPC__;
    if (how === "window") setTimeout(() => ipc.invoke("host_window_close", { force: true }), 50);
    if (how === "exit") setTimeout(() => ipc.invoke("host_process_exit", { code: 0 }), 50);
    done("stored");
  };
};
`;

const READ_BACK = `
const [done] = arguments;
const local = localStorage.getItem("tessaryn-e2e:last");
const open = indexedDB.open("tessaryn-e2e-exit", 1);
open.onupgradeneeded = () => open.result.createObjectStore("kv");
open.onerror = () => done({ local, record: "open failed: " + open.error });
open.onsuccess = () => {
  const get = open.result.transaction("kv").objectStore("kv").get("last");
  get.onsuccess = () => { done({ local, record: get.result ?? null }); open.result.close(); };
  get.onerror = () => done({ local, record: "get failed: " + get.error });
};
`;

async function childrenOf(pid) {
  let listed = "";
  for (const task of await readdir(`/proc/${pid}/task`).catch(() => [])) {
    listed += " " + (await readFile(`/proc/${pid}/task/${task}/children`, "utf8").catch(() => ""));
  }
  return listed.split(/\s+/).filter(Boolean).map(Number);
}

function alive(pid) {
  return readFile(`/proc/${pid}/stat`, "utf8").then(
    (s) => !/^\d+ \(.*\) Z/.test(s),
    () => false,
  );
}

describe("browser storage at exit", () => {
  let app;
  let home;
  after(async () => {
    await app?.close();
    if (home) await rm(home, { recursive: true, force: true });
  });

  it(`keeps what the page stored just before exit, over ${CYCLES} cycles`, async () => {
    const ways = ["window", "exit", "signal"];
    const lost = [];
    const exitMs = [];
    let expected = null;
    for (let cycle = 0; cycle <= CYCLES; cycle++) {
      app = await launchApp({ home });
      home = app.home;
      if (expected) {
        const got = await app.session.executeAsync(READ_BACK);
        if (got.local !== expected.value || got.record !== expected.value) {
          lost.push({ ...expected, got });
        }
      }
      if (cycle === CYCLES) break;

      const how = ways[cycle % ways.length];
      const pid = await app.driver.browserPid(binaryPath());
      const value = `cycle-${cycle}-${how}-${Math.random().toString(36).slice(2)}`;
      assert.equal(await app.session.executeAsync(STORE_AND_END, [value, how]), "stored");
      const children = await childrenOf(pid);
      const ended = Date.now();
      if (how === "signal") process.kill(pid, "SIGTERM");
      await until(async () => !(await alive(pid)), { what: "the application to exit", timeoutMs: 20000, intervalMs: 5 });
      exitMs.push(Date.now() - ended);
      let leftBehind = 0;
      for (const child of children) {
        if (!(await alive(child))) continue;
        leftBehind++;
        try {
          process.kill(child, "SIGKILL");
        } catch {
          // ended in the meantime
        }
      }
      expected = { cycle, how, value, leftBehind };
      await app.close({ keepHome: true });
      app = null;
    }
    console.log(`exit storage: ${lost.length}/${CYCLES} lost; exit took ${exitMs.join(", ")} ms`);
    assert.deepEqual(lost, []);
  });
});
