#!/usr/bin/env node
// Ctrl+C during a flood to the prompt painted, in the real binary: ten floods (seq and
// yes, alternating) each stopped with Ctrl+C typed through the emulator once the host's
// and the page's budgets are full; the time runs from the key to the first frame painted
// after the prompt is in the emulator's buffer. Prints p50 and the worst (target: 1 s).
// Run inside scripts/test-env with the binary in TESSARYN_E2E_BINARY:
//   scripts/test-env env TESSARYN_E2E_BINARY=build-test/tessaryn-desktop node bench/terminal_interrupt_bench.mjs
import { setTimeout as sleep } from "node:timers/promises";

import { launchApp, until } from "../tests/e2e/lib/app.mjs";
import { goto } from "../tests/e2e/lib/ui.mjs";

const ROUNDS = Number(process.env.BENCH_INTERRUPT_ROUNDS ?? 10);
const PROMPT = "bench-prompt>";
const T = "window.__TESSARYN_TERMINALS__";

// The last non-blank line of the buffer.
const LAST_LINE = `const b = t.buffer.active;
  let y = b.length - 1;
  while (y > 0 && b.getLine(y).translateToString(true).trim() === "") y--;
  return b.getLine(y).translateToString(true).trim();`;

const app = await launchApp({ extraEnv: { SHELL: "/bin/bash" } });
try {
  await goto(app, "/terminal");
  const id = await until(() => app.session.execute(`return ${T} ? ${T}.active() : null`), { timeoutMs: 20000, what: "a session" });
  await app.session.execute(`${T}.term(arguments[0]).input("PS1='bench-''prompt> '\\r", true); return true;`, [id]);
  await until(() => app.session.execute(`const t = ${T}.term(arguments[0]); ${LAST_LINE}`, [id]).then((l) => l === PROMPT), {
    what: "the prompt",
  });
  const times = [];
  for (let i = 0; i < ROUNDS; i++) {
    const flood = i % 2 === 0 ? "seq 1 100000000" : "yes | head -c 1000M";
    await app.session.execute(`${T}.term(arguments[0]).input(arguments[1] + "\\r", true); return true;`, [id, flood]);
    await sleep(2000);
    const ms = await app.session.executeAsync(
      `const [id, prompt, done] = arguments;
       const t = window.__TESSARYN_TERMINALS__.term(id);
       const last = () => { ${LAST_LINE} };
       const t0 = performance.now();
       t.input("\\x03", true);
       const check = () => {
         if (last() === prompt) requestAnimationFrame(() => done(performance.now() - t0));
         else setTimeout(check, 5);
       };
       check();`,
      [id, PROMPT],
    );
    times.push(ms);
    console.log(`${flood}: ${ms.toFixed(0)} ms`);
    await sleep(300);
  }
  times.sort((a, b) => a - b);
  const p50 = times[Math.floor((times.length - 1) / 2)];
  console.log(`Ctrl+C to prompt painted (${times.length} floods): p50 ${p50.toFixed(0)} ms, worst ${times.at(-1).toFixed(0)} ms (target 1000 ms)`);
} finally {
  await app.close();
}
