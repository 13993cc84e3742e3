#!/usr/bin/env node
// Agent chat benchmarks in the real binary with the reference runtime (tools/tzagent):
//  1. streaming, as fast as the runtime sends: N deltas of 20 characters and a 200 KB
//     Markdown answer; for each, the lag
//     between a delta's arrival in the page and the frame that shows it (worst, p95, last),
//     the time between frames until the kept message shows the answer (p95, worst), and
//     whether the final text is exact;
//  2. Send to POST: with the runtime already healthy, the time from Send to the run
//     request reaching the runtime (p50, p90), beside the page's own health probe of
//     the same runtime measured in the same run (the baseline).
// Run: scripts/test-env node bench/agent_chat_bench.mjs build-test/tessaryn-desktop [deltas] [sends] [answer KB]
import { resolve } from "node:path";

process.env.TESSARYN_E2E_BINARY ??= resolve(process.argv[2] ?? "build-test/tessaryn-desktop");
const DELTAS = Number(process.argv[3] ?? 2000);
const SENDS = Number(process.argv[4] ?? 25);
const ANSWER_KB = Number(process.argv[5] ?? 200);

const { launchApp, until } = await import("../tests/e2e/lib/app.mjs");
const { freePort } = await import("../tests/e2e/lib/webdriver.mjs");
const { choose, click, go, runtimeRuns, startRuntime, waitIn } = await import("../tests/e2e/lib/agent-kit.mjs");

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const ms = (x) => `${x.toFixed(1)} ms`;

// Sends `input` and follows its deltas: when each arrives (the page's event handler),
// when a frame first shows it (the live text has reached its length; for Markdown, whose
// shown text differs from its source, the word "q{n}x" the delta holds is shown), and
// the time between frames from the first delta until the kept message shows the answer.
async function streaming(input, label, byToken) {
  await app.session.execute(
    `const byToken = arguments[0];
    const b = (window.__bench = { recv: [], lags: [], frames: [], lastShown: null, allShownAt: null, first: null, final: null, done: null });
    const offs = [];
    const token = (text) => { const all = [...text.matchAll(/q(\\d+)x/g)]; return all.length ? all[all.length - 1][0] : null; };
    let lastToken = null;
    offs.push(window.__TESSARYN_IPC__.listen("tzagent-run-message-delta", (e) => {
      const t = performance.now();
      b.first ??= t;
      lastToken = token(e.payload.delta) ?? lastToken;
      b.recv.push([t, e.payload.fullMessage.length, lastToken]);
    }));
    offs.push(window.__TESSARYN_IPC__.listen("tzagent-run-complete", (e) => { b.final = e.payload.fullMessage; }));
    let next = 0;
    let prev = null;
    const shownUpTo = (text) => {
      if (!byToken) { const len = text.trimEnd().length; let i = next; while (i < b.recv.length && b.recv[i][1] <= len) i++; return i; }
      // The newest delta whose word shows (words show in order).
      let lo = next, hi = b.recv.length;
      while (lo < hi) { const mid = (lo + hi) >> 1; const tk = b.recv[mid][2]; if (tk === null || text.includes(tk)) lo = mid + 1; else hi = mid; }
      return lo;
    };
    // The newest words are in the last blocks: reading only those keeps the bench's own
    // work in each frame small (the whole answer's text is 200 KB at the end).
    const tailText = (el) => { let s = ""; for (let n = el.lastChild; n && s.length < 16384; n = n.previousSibling) s = n.textContent + s; return s; };
    const frame = (now) => {
      if (prev !== null && b.first !== null) b.frames.push(now - prev);
      prev = now;
      const live = document.querySelector("[data-chat-text=live]");
      const all = document.querySelectorAll(".msg.assistant:not(.live) [data-chat-text]");
      const stored = b.final !== null && !live ? all[all.length - 1] : null;
      const el = live ?? stored;
      if (el && next < b.recv.length) {
        const upTo = stored ? b.recv.length : shownUpTo(byToken ? tailText(el) : el.textContent);
        const t = performance.now();
        for (; next < upTo; next++) b.lags.push(t - b.recv[next][0]);
        if (next === b.recv.length) b.allShownAt = t;
      }
      // The last delta may show before the run's completion arrives.
      if (b.final !== null && next === b.recv.length && b.lastShown === null) b.lastShown = b.allShownAt;
      if (stored && b.lastShown !== null) { b.done = performance.now(); offs.forEach((off) => off()); window.__benchDone?.(b); return; }
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);`,
    [byToken],
  );
  await app.session.execute(
    `const t = document.querySelector("#agent-composer");
     const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
     set.call(t, arguments[0]); t.dispatchEvent(new Event("input", { bubbles: true }));
     document.querySelector("[data-action=send]").click();`,
    [input],
  );
  // One call that answers when the text has shown: polling the page while it streams
  // would put the bench's own tasks between the frames it measures.
  const b = await app.session.executeAsync(
    `const done = arguments[0];
     if (window.__bench.done !== null) done(window.__bench);
     else window.__benchDone = (b) => { window.__benchDone = null; done(b); };`,
  );
  const lastRecv = b.recv[b.recv.length - 1][0];
  const [run] = (await runtimeRuns(port)).filter((r) => r.input === input);
  const shownText = await app.session.execute("const a = document.querySelectorAll('.msg.assistant:not(.live) [data-chat-text]'); return a[a.length - 1]?.textContent.trim()");
  console.log(`chat streaming: ${label} (run ${run?.state})`);
  console.log(`  received ${b.recv.length} deltas, ${(b.final.length / 1024).toFixed(0)} KB; first delta to last shown ${ms(b.lastShown - b.first)}`);
  console.log(`  lag from arrival to the frame showing it: worst ${ms(Math.max(...b.lags))}, p95 ${ms(pct(b.lags, 95))}, last delta ${ms(b.lastShown - lastRecv)} (target: at most 100 ms)`);
  console.log(`  frame time while streaming and until the kept message shows: p95 ${ms(pct(b.frames, 95))}, worst ${ms(Math.max(...b.frames))}, ${b.frames.length} frames (target: p95 under 33 ms)`);
  if (!byToken) console.log(`  final text exact: ${shownText === b.final}`);
}

const port = await freePort();
const runtime = await startRuntime(port, { delayMs: 0 });
const app = await launchApp();
try {
  await app.call("gateway_set_port", { port });
  await app.session.setTimeouts({ script: 600000 });
  await go(app, "/agent");
  await click(app, ".chat-list-head button");
  await click(app, "button[aria-label='Chat settings']");
  await choose(app, ".chat-settings select", "gateway");
  await app.session.execute("return new Promise((r) => setTimeout(r, 500))");

  // 1. Streaming: 2,000 deltas of 20 characters (one growing paragraph) and a 200 KB
  // Markdown answer (headings, paragraphs, lists, code blocks). Every delta event also
  // carries the whole text so far, so a long answer costs the pipe the square of its size.
  await streaming(`/stream ${DELTAS} 20`, `${DELTAS} deltas of 20 characters`, false);
  await streaming(`/markdown ${ANSWER_KB}`, `a ${ANSWER_KB} KB Markdown answer in deltas of about 100 characters`, true);

  // 2. Send to POST with a healthy runtime, and the page's health probe as the baseline.
  const probe = await app.session.executeAsync(
    `const [url, n, done] = arguments; (async () => { const out = [];
      for (let i = 0; i < n; i++) { const t = performance.now(); await fetch(url, { cache: "no-store" }); out.push(performance.now() - t); }
      done(out); })();`,
    [`http://127.0.0.1:${port}/health`, SENDS],
  );
  const sendToPost = [];
  for (let i = 0; i < SENDS; i++) {
    const text = `ping ${i}`;
    const sentAt = await app.session.execute(
      `const t = document.querySelector("#agent-composer");
       const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
       set.call(t, arguments[0]); t.dispatchEvent(new Event("input", { bubbles: true }));
       const at = performance.timeOrigin + performance.now();
       document.querySelector("[data-action=send]").click();
       return at;`,
      [text],
    );
    const r = await until(async () => (await runtimeRuns(port)).find((x) => x.input === text), { what: `run ${i}` });
    sendToPost.push(r.received_at - sentAt);
    await waitIn(app, "return document.querySelector('[data-action=send]') !== null && !document.querySelector('.msg.live')", [], { timeoutMs: 30000 });
  }
  console.log(`Send to POST with a healthy runtime, ${SENDS} sends`);
  console.log(`  baseline, the page's health probe: p50 ${ms(pct(probe, 50))}, p90 ${ms(pct(probe, 90))}`);
  console.log(`  Send to POST received:             p50 ${ms(pct(sendToPost, 50))}, p90 ${ms(pct(sendToPost, 90))}`);
  console.log(`  beyond the probe (p50):            ${ms(pct(sendToPost, 50) - pct(probe, 50))} (target: at most 50 ms)`);
} finally {
  await app.close();
  runtime.kill("SIGTERM");
}
