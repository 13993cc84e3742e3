// Terminal output into the page, run by bench/terminal_rate.sh: rounds alternate between
//   - the whole path in the real application: `cat` of an ASCII file in a shell session
//     created by the page, its "terminal:data" events counted by a listener that answers
//     a settled promise (the terminal screen's acknowledgement, without an emulator);
//   - the same file read from a bare PTY with the UTF-8 check (terminal_rate_bench --pty);
//   - the host's own rate for 32 KiB events into a page (terminal_rate_bench --events).
// Prints each round and the medians.
//   node bench/terminal_rate.mjs <tessaryn-desktop> <file> <lines> <rounds> <helper>
import { execFile } from "node:child_process";
import { stat } from "node:fs/promises";
import { promisify } from "node:util";

import { median } from "./ipc/page.mjs";

const run = promisify(execFile);
const [binary, file, linesArg, roundsArg, helper] = process.argv.slice(2);
const lines = Number(linesArg);
const rounds = Number(roundsArg);
process.env.TESSARYN_E2E_BINARY = binary;
const { launchApp } = await import("../tests/e2e/lib/app.mjs");

const MIB = 1024 * 1024;
const size = (await stat(file)).size;
const mibps = (bytes, s) => bytes / MIB / s;

async function helperRound(args) {
  const { stdout } = await run(helper, args, { maxBuffer: 1 << 20 });
  const [seconds, bytes] = stdout.trim().split("\n").pop().split(" ").map(Number);
  return { seconds, bytes };
}

// Installs the counting listener for a session; a round then starts a `cat` and waits
// until every line ('|' starts each one; the prompt and echo have none) has arrived.
const LISTEN = `
const [id] = arguments;
const ipc = window.__TESSARYN_IPC__;
const s = (window.__rate = { hashes: 0, chars: 0, target: 0, t0: 0, resolve: null });
ipc.listen("terminal:data", (e) => {
  if (e.payload.sessionId !== id) return;
  const d = e.payload.data;
  s.chars += d.length;
  for (let i = d.indexOf("|"); i >= 0; i = d.indexOf("|", i + 1)) s.hashes++;
  if (s.resolve && s.hashes >= s.target) {
    const r = s.resolve;
    s.resolve = null;
    r({ seconds: (performance.now() - s.t0) / 1000, hashes: s.hashes, chars: s.chars });
  }
  return Promise.resolve();
});
return true;`;
const ROUND = `
const [id, file, lines, done] = arguments;
const s = window.__rate;
s.hashes = 0;
s.chars = 0;
s.target = lines;
s.resolve = done;
s.t0 = performance.now();
window.__TESSARYN_IPC__.invoke("terminal_send_input", { sessionId: id, data: "cat " + file + "\\r" });`;

const app = await launchApp({ extraEnv: { SHELL: "/bin/bash" } });
const path = [];
const pty = [];
const events = [];
let lost = false;
try {
  await app.session.setTimeouts({ script: 600000 });
  await app.waitForPage();
  await app.recordEvents("terminal:data");
  const id = await app.call("terminal_create_session", {});
  await app.session.execute(LISTEN, [id]);
  await app.waitForEvent("terminal:data", { pred: (e) => e.payload.sessionId === id, timeoutMs: 20000 });
  await new Promise((r) => setTimeout(r, 1000)); // the prompt has settled
  for (let r = 1; r <= rounds; r++) {
    const p = await app.session.executeAsync(ROUND, [id, file, lines]);
    if (p.hashes !== lines) lost = true;
    path.push(p.seconds);
    const b = await helperRound(["--pty", file]);
    pty.push(b.seconds);
    const e = await helperRound(["--events", String(size), "32768"]);
    events.push(e.seconds);
    console.log(
      `round ${r}: whole path ${mibps(size, p.seconds).toFixed(1)} MiB/s (lines ${p.hashes}/${lines})` +
        `  bare PTY + UTF-8 ${mibps(size, b.seconds).toFixed(1)} MiB/s` +
        `  host 32 KiB events ${mibps(size, e.seconds).toFixed(1)} MiB/s`,
    );
  }
} finally {
  await app.close();
}
const mp = mibps(size, median(path));
const mb = mibps(size, median(pty));
const me = mibps(size, median(events));
console.log(`medians of ${rounds} rounds, ${(size / MIB).toFixed(0)} MiB (PTY line ends add ${lines} bytes):`);
console.log(`  terminal output into the page: ${mp.toFixed(1)} MiB/s`);
console.log(`  bare PTY read + UTF-8 check:   ${mb.toFixed(1)} MiB/s   ratio ${(mp / mb).toFixed(2)}x (target >= 0.9x)`);
// Each round's whole path beside the bare read that follows it: other work on the
// machine changes both rates from round to round, less so within one.
const paired = median(path.map((p, i) => pty[i] / p));
console.log(`  median of the rounds' own ratios (whole path / bare PTY): ${paired.toFixed(2)}x`);
console.log(`  host 32 KiB events into a page: ${me.toFixed(1)} MiB/s  ratio ${(mp / me).toFixed(2)}x (the ceiling)`);
if (lost) {
  console.log("LOST OUTPUT: a round did not receive every line");
  process.exitCode = 1;
}
