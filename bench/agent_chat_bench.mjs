#!/usr/bin/env node
// Agent chat benchmarks in the real binary with the reference runtime (tools/tzagent):
//  1. streaming: N message deltas of 20 characters as fast as the runtime sends them;
//     deltas per second shown, the lag between a delta's arrival in the page and the
//     frame that shows it (worst and last), and whether the final text is exact;
//  2. Send to POST: with the runtime already healthy, the time from Send to the run
//     request reaching the runtime (p50, p90), beside the page's own health probe of
//     the same runtime measured in the same run (the baseline).
// Run: scripts/test-env node bench/agent_chat_bench.mjs build-test/tessaryn-desktop [deltas] [sends]
import { resolve } from "node:path";

process.env.TESSARYN_E2E_BINARY ??= resolve(process.argv[2] ?? "build-test/tessaryn-desktop");
const DELTAS = Number(process.argv[3] ?? 2000);
const SENDS = Number(process.argv[4] ?? 25);

const { launchApp, until } = await import("../tests/e2e/lib/app.mjs");
const { freePort } = await import("../tests/e2e/lib/webdriver.mjs");
const { choose, click, go, runtimeRuns, startRuntime, waitIn } = await import("../tests/e2e/lib/agent-kit.mjs");

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const ms = (x) => `${x.toFixed(1)} ms`;

const port = await freePort();
const runtime = await startRuntime(port, { delayMs: 0 });
const app = await launchApp();
try {
  await app.call("gateway_set_port", { port });
  await go(app, "/agent");
  await click(app, ".chat-list-head button");
  await click(app, "button[aria-label='Chat settings']");
  await choose(app, ".chat-settings select", "gateway");
  await app.session.execute("return new Promise((r) => setTimeout(r, 500))");

  // 1. Streaming.
  await app.session.execute(`
    const b = (window.__bench = { recv: [], maxLag: 0, lastShown: null, first: null, final: null });
    window.__TESSARYN_IPC__.listen("tzagent-run-message-delta", (e) => {
      const t = performance.now();
      b.first ??= t;
      b.recv.push([t, e.payload.fullMessage.length]);
    });
    window.__TESSARYN_IPC__.listen("tzagent-run-complete", (e) => { b.final = e.payload.fullMessage; });
    let next = 0;
    const frame = () => {
      const live = document.querySelector("[data-chat-text=live]");
      const all = document.querySelectorAll(".msg.assistant:not(.live) [data-chat-text]");
      const stored = all[all.length - 1];
      const shownLen = live ? live.textContent.trimEnd().length : (b.final !== null && stored && stored.textContent.trim() === b.final ? b.final.length : 0);
      const t = performance.now();
      while (next < b.recv.length && b.recv[next][1] <= shownLen) {
        b.maxLag = Math.max(b.maxLag, t - b.recv[next][0]);
        if (next === ${DELTAS} - 1) b.lastShown = t;
        next++;
      }
      if (b.lastShown === null) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);`);
  await app.session.execute(
    `const t = document.querySelector("#agent-composer");
     const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
     set.call(t, arguments[0]); t.dispatchEvent(new Event("input", { bubbles: true }));
     document.querySelector("[data-action=send]").click();`,
    [`/stream ${DELTAS} 20`],
  );
  const b = await until(() => app.session.execute("return window.__bench.lastShown !== null && window.__bench.final !== null ? window.__bench : null"), {
    timeoutMs: 120000,
    what: "the streamed text to show",
  });
  const lastRecv = b.recv[b.recv.length - 1][0];
  const [run] = (await runtimeRuns(port)).filter((r) => r.input.startsWith("/stream"));
  const shownText = await app.session.execute("const a = document.querySelectorAll('.msg.assistant:not(.live) [data-chat-text]'); return a[a.length - 1]?.textContent.trim()");
  const exact = shownText === b.final && b.final.length === DELTAS * 20;
  console.log(`chat streaming, ${DELTAS} deltas of 20 characters (run ${run?.state})`);
  console.log(`  received ${b.recv.length}; shown at ${((DELTAS / (b.lastShown - b.first)) * 1000).toFixed(0)} deltas/s (first delta to last shown ${ms(b.lastShown - b.first)})`);
  console.log(`  lag from arrival to the frame showing it: worst ${ms(b.maxLag)}, last delta ${ms(b.lastShown - lastRecv)} (target: at most 100 ms)`);
  console.log(`  final text exact: ${exact}`);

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
