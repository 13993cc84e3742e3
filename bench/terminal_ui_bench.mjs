#!/usr/bin/env node
// Terminal throughput and latency through the whole path, in the real binary:
//   - `cat` of a 64 MiB ASCII file: shell -> PTY -> host events -> page -> xterm.js,
//     beside the same bytes written straight into the same page's emulator from memory
//     (the emulator's own parse and render rate, the ceiling), in alternating rounds
//     (BENCH_TERMINAL_ROUNDS, 3; BENCH_TERMINAL_MIB, 64). Every line is counted.
//   - peak resident memory of the web process during the flood, against idle;
//   - keystroke to echo shown (typed through the emulator, echoed by the shell, parsed
//     and painted), p50 and p99, and how much of it passed until the echo was parsed;
//   - the frames the emulator drew in each run of either side (the page paces a flood's
//     frames inside the emulator, so both sides are paced alike).
// Run inside scripts/test-env with the binary in TESSARYN_E2E_BINARY:
//   scripts/test-env env TESSARYN_E2E_BINARY=build-test/tessaryn-desktop node bench/terminal_ui_bench.mjs
import { open, readFile, rm } from "node:fs/promises";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { launchApp, until } from "../tests/e2e/lib/app.mjs";
import { median } from "./ipc/page.mjs";
import { goto, webProcessRssKb } from "../tests/e2e/lib/ui.mjs";

const MIB = 1024 * 1024;
const SIZE = Number(process.env.BENCH_TERMINAL_MIB ?? 64) * MIB;
const LINE = 64; // bytes per line, newline included; each line starts with one '|' (no prompt has one)
const LINES = SIZE / LINE;
const T = "window.__TESSARYN_TERMINALS__";

// Writes `lines` lines from memory straight into the emulator, a few chunks ahead as the
// host's budget keeps a few batches ahead; answers the time until all are parsed.
const DIRECT = `const [id, lines, lineLen, done] = arguments;
     const term = window.__TESSARYN_TERMINALS__.term(id);
     const body = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
     const perChunk = 512;
     const chunks = [];
     for (let c = 0; c < 16; c++) {
       let s = "";
       for (let j = 0; j < perChunk; j++) {
         const n = c * perChunk + j;
         s += ("|" + String(n).padStart(9, "0") + " " + body).slice(0, lineLen - 1) + "\\r\\n";
       }
       chunks.push(s);
     }
     const total = Math.ceil(lines / perChunk);
     let sent = 0, parsed = 0, frames = 0;
     const drawn = term.onRender(() => frames++);
     const t0 = performance.now();
     const pump = () => {
       while (sent < total && sent - parsed < 8) {
         const chunk = chunks[sent % chunks.length];
         sent++;
         term.write(chunk, () => {
           parsed++;
           if (parsed === total) {
             drawn.dispose();
             done({ ms: performance.now() - t0, frames });
           }
           else pump();
         });
       }
     };
     pump();`;

function line(i) {
  const head = `|${String(i).padStart(9, "0")} `;
  const body = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  return (head + body).slice(0, LINE - 1) + "\n";
}

async function writeFixture(path) {
  const fh = await open(path, "w");
  const perChunk = 16384;
  for (let i = 0; i < LINES; i += perChunk) {
    let s = "";
    for (let j = i; j < Math.min(LINES, i + perChunk); j++) s += line(j);
    await fh.write(s);
  }
  await fh.close();
}

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

const ROUNDS = Number(process.env.BENCH_TERMINAL_ROUNDS ?? 3);
const mbps = (ms) => (SIZE / MIB / (ms / 1000)).toFixed(1);

// Resident memory of the given processes, read from their status alone: the sampler
// runs during the timed flood and must not take the cores it is measuring (walking
// every process ten times a second cost about a tenth of a core).
async function rssKb(pids) {
  let max = 0;
  for (const pid of pids) {
    try {
      const status = await readFile(`/proc/${pid}/status`, "utf8");
      max = Math.max(max, Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0));
    } catch {
      // gone
    }
  }
  return max;
}

// Whole path: count the lines ('|') that reach the page, then wait for the emulator to
// have parsed everything it was given. Samples the web process's memory meanwhile.
async function wholePath(id, file, pids, sample) {
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      sample(await rssKb(pids));
      await sleep(100);
    }
  })();
  try {
    return await app.session.executeAsync(
      `const [id, file, lines, done] = arguments;
     const T = window.__TESSARYN_TERMINALS__;
     const term = T.term(id);
     let hashes = 0;
     let bytes = 0;
     const stop = window.__TESSARYN_IPC__.listen("terminal:data", (e) => {
       if (e.payload.sessionId !== id) return;
       const d = e.payload.data;
       bytes += d.length;
       for (let i = d.indexOf("|"); i >= 0; i = d.indexOf("|", i + 1)) hashes++;
       if (hashes >= lines) finish();
     });
     let finished = false;
     let frames = 0;
     const drawn = term.onRender(() => frames++);
     const t0 = performance.now();
     function finish() {
       if (finished) return;
       finished = true;
       stop();
       const arrived = performance.now() - t0;
       term.write("", () => {
         drawn.dispose();
         done({ ms: performance.now() - t0, arrivedMs: arrived, hashes, bytes, frames });
       });
     }
     term.input("cat " + file + "\\r", true);`,
      [id, file, LINES],
    );
  } finally {
    sampling = false;
    await sampler;
  }
}

const app = await launchApp({ extraEnv: { SHELL: "/bin/bash" } });
const fixture = join(app.home, "flood.txt");
try {
  await app.session.setTimeouts({ script: 600000 });
  await writeFixture(fixture);
  await goto(app, "/terminal");
  const id = await until(() => app.session.execute(`return ${T} ? ${T}.active() : null`), { timeoutMs: 20000, what: "a session" });
  await until(async () => (await app.session.execute(`return ${T}.text(arguments[0])`, [id])).match(/[$#] ?$/m), { what: "a prompt" });
  const renderer = await app.session.execute(`return ${T}.renderer(arguments[0])`, [id]);
  // Untimed warm-up of the emulator and renderer (glyph atlas, JIT), so neither timed
  // run pays for it: the whole path runs first, and short runs were dominated by it.
  await app.session.executeAsync(DIRECT, [id, Math.min(LINES, 16384), LINE]);
  await app.session.execute(`${T}.term(arguments[0]).input("clear\\r", true); return true;`, [id]);
  await sleep(1500);
  const idle = await webProcessRssKb(app);
  const webPids = idle.processes.map((p) => p.pid);

  // Rounds alternate the whole path and the direct write, so a change in the machine's
  // load (other work shares its cores) falls on both; the ratio is the median of the
  // rounds' ratios.
  let peak = idle.maxKb;
  const rounds = [];
  for (let r = 1; r <= ROUNDS; r++) {
    const path = await wholePath(id, fixture, webPids, (kb) => (peak = Math.max(peak, kb)));
    await sleep(500);
    const direct = await app.session.executeAsync(DIRECT, [id, LINES, LINE]);
    rounds.push({ path, direct, ratio: direct.ms / path.ms });
    console.log(
      `round ${r}: whole path ${mbps(path.ms)} MiB/s (lines ${path.hashes}/${LINES}), direct ${mbps(direct.ms)} MiB/s, ratio ${(direct.ms / path.ms).toFixed(2)}x;` +
        ` frames drawn ${path.frames} / ${direct.frames}`,
    );
    await app.session.execute(`${T}.term(arguments[0]).input("clear\\r", true); return true;`, [id]);
    await sleep(1000);
  }

  // Keystroke to echo shown: type one letter, wait until the shell's echo has moved the
  // cursor and a frame has been painted.
  await app.session.execute(`${T}.term(arguments[0]).input("clear\\r", true); return true;`, [id]);
  await sleep(1000);
  const echo = await app.session.executeAsync(
    `const [id, n, done] = arguments;
     const term = window.__TESSARYN_TERMINALS__.term(id);
     const samples = [];
     let i = 0;
     const one = () => {
       if (i >= n) {
         term.input("\\x15", true); // Ctrl+U clears the typed line
         return done(samples);
       }
       const before = term.buffer.active.cursorX;
       const t0 = performance.now();
       const sub = term.onWriteParsed(() => {
         if (term.buffer.active.cursorX === before) return;
         sub.dispose();
         const parsedMs = performance.now() - t0;
         requestAnimationFrame(() => {
           samples.push({ ms: performance.now() - t0, parsedMs });
           i++;
           if (i % 60 === 0) term.input("\\x15", true);
           setTimeout(one, 30);
         });
       });
       term.input(String.fromCharCode(97 + (i % 26)), true);
     };
     one();`,
    [id, 300],
  );
  const echoMs = echo.map((e) => e.ms).sort((a, b) => a - b);
  const parsedMs = echo.map((e) => e.parsedMs).sort((a, b) => a - b);

  const complete = rounds.every((r) => r.path.hashes === LINES);
  console.log(`renderer: ${renderer}; ${ROUNDS} rounds of ${SIZE / MIB} MiB; load: ${(await readFile("/proc/loadavg", "utf8")).split(" ").slice(0, 3).join(" ")}`);
  console.log(`cat through the whole path: median ${mbps(median(rounds.map((r) => r.path.ms)))} MiB/s, every line arrived: ${complete ? "yes" : "NO (LOST OUTPUT)"}`);
  console.log(`same bytes written straight into the emulator: median ${mbps(median(rounds.map((r) => r.direct.ms)))} MiB/s`);
  console.log(`ratio whole path / direct: median ${median(rounds.map((r) => r.ratio)).toFixed(2)}x (target >= 0.8x)`);
  console.log(`web process RSS: idle ${(idle.maxKb / 1024).toFixed(0)} MB, peak during cat ${(peak / 1024).toFixed(0)} MB, +${((peak - idle.maxKb) / 1024).toFixed(0)} MB (target <= 200 MB)`);
  console.log(`keystroke to echo shown (${echo.length} keys): p50 ${pct(echoMs, 50).toFixed(1)} ms, p99 ${pct(echoMs, 99).toFixed(1)} ms (target p50 <= 17 ms, p99 <= 34 ms)`);
  // Parsed: the echo is in the emulator's buffer (and, when the page draws it at once, drawn).
  console.log(`  of which until the echo was parsed: p50 ${pct(parsedMs, 50).toFixed(1)} ms, p99 ${pct(parsedMs, 99).toFixed(1)} ms`);
  if (!complete) process.exitCode = 1;
} finally {
  await rm(fixture, { force: true });
  await app.close();
}
