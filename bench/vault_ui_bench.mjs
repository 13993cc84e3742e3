#!/usr/bin/env node
// Vault screen figures in the real binary:
//   - a folder of 100,000 entries: time from the click that expands it to its first rows
//     on screen;
//   - quick open on a 100,000-file vault: time from the last keystroke of a query to its
//     results painted (the one-frame wait, the native index and rendering included), p50
//     and p99, beside the bare fs_quick_open round trip of the same queries;
//   - the graph of 10,000 notes with 30,000 links: from the route change to the first
//     frame that shows it, and the frame interval while the view is dragged (p95), once
//     the layout has settled. Under Xvfb WebGL is drawn in software (llvmpipe), so these
//     figures are far above what a machine with a GPU shows.
// Run inside scripts/test-env with the binary in TESSARYN_E2E_BINARY:
//   scripts/test-env env TESSARYN_E2E_BINARY=build-test/tessaryn-desktop node bench/vault_ui_bench.mjs
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { launchApp, until } from "../tests/e2e/lib/app.mjs";
import { goto, openVaultAllowing } from "../tests/e2e/lib/ui.mjs";

const N = Number(process.env.BENCH_VAULT_FILES ?? 100000);
const name = (i) => `file-${String(i).padStart(6, "0")}.md`;
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

const app = await launchApp();
try {
  await app.session.setTimeouts({ script: 120000 });
  const vault = join(app.home, "big-vault");
  const flat = join(vault, "flat");
  await mkdir(flat, { recursive: true });
  for (let i = 0; i < N; i += 1000) {
    await Promise.all(Array.from({ length: Math.min(1000, N - i) }, (_, j) => writeFile(join(flat, name(i + j)), "")));
  }
  await writeFile(join(vault, "readme.md"), "# Big vault\n");
  const r = await openVaultAllowing(app, vault);
  if (!r.ok) throw new Error(JSON.stringify(r));
  await goto(app, "/vault");
  const row = (p) => `[role=treeitem][data-tree-path="${p}"]`;
  await until(() => app.session.execute(`return !!document.querySelector(arguments[0])`, [row(flat)]), { timeoutMs: 20000, what: "the tree" });
  await sleep(500);

  const firstRows = [];
  for (let round = 0; round < 3; round++) {
    const ms = await app.session.executeAsync(
      `const [sel, prefix, done] = arguments;
       const t0 = performance.now();
       document.querySelector(sel).click();
       const check = () => {
         if (document.querySelector('[data-tree-path^="' + prefix + '"]')) {
           requestAnimationFrame(() => done(performance.now() - t0));
         } else requestAnimationFrame(check);
       };
       check();`,
      [row(flat), `${flat}/`],
    );
    firstRows.push(ms);
    const rows = await app.session.execute("return document.querySelectorAll('[role=treeitem]').length");
    if (round === 0) console.log(`rows in the page with the folder open: ${rows} (of ${N + 2})`);
    // Collapse again for the next round (each expansion lists the folder anew).
    await app.session.execute(`document.querySelector(arguments[0]).click(); return true;`, [row(flat)]);
    await sleep(300);
  }

  // Quick open: type each query into the field at 40 ms per key; time from the last key
  // to the first option naming the wanted file.
  const queries = Array.from({ length: Number(process.env.BENCH_QUICK_QUERIES ?? 100) }, (_, i) => (i * 3989 + 17) % N);
  await app.session.execute("document.activeElement && document.activeElement.blur(); return true;");
  const quick = [];
  for (const i of queries) {
    const want = name(i);
    const query = want.slice(0, -3);
    await app.session.execute(
      "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'p', ctrlKey: true, bubbles: true })); return true;",
    );
    await until(() => app.session.execute("return !!document.querySelector('.vault-quickopen-input')"), { what: "quick open" });
    const ms = await app.session.executeAsync(
      `const [query, want, done] = arguments;
       const input = document.querySelector('.vault-quickopen-input');
       let k = 0;
       let t0 = 0;
       const typeNext = () => {
         input.value = query.slice(0, ++k);
         input.dispatchEvent(new InputEvent('input', { bubbles: true, data: query[k - 1] }));
         if (k < query.length) setTimeout(typeNext, 40);
         else { t0 = performance.now(); wait(); }
       };
       const wait = () => {
         const first = document.querySelector('.vault-quickopen [role=option]');
         if (first && first.textContent.startsWith(want)) requestAnimationFrame(() => done(performance.now() - t0));
         else requestAnimationFrame(wait);
       };
       typeNext();`,
      [query, want],
    );
    quick.push(ms);
    await app.session.execute(
      "document.querySelector('.vault-quickopen-input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;",
    );
    await until(async () => !(await app.session.execute("return !!document.querySelector('.vault-quickopen-input')")), { what: "quick open closed" });
  }
  quick.sort((a, b) => a - b);

  const bare = [];
  for (const i of queries.slice(0, 10)) {
    const ms = await app.session.executeAsync(
      `const [vault, q, done] = arguments;
       const t0 = performance.now();
       window.__TESSARYN_IPC__.invoke("fs_quick_open", { vaultPath: vault, query: q, limit: 50 }).then(() => done(performance.now() - t0), (e) => done(-1));`,
      [vault, name(i).slice(0, -3)],
    );
    bare.push(ms);
  }
  bare.sort((a, b) => a - b);

  firstRows.sort((a, b) => a - b);
  console.log(`folder of ${N} entries, click to first rows: ${firstRows.map((x) => x.toFixed(0)).join(", ")} ms (median ${pct(firstRows, 50).toFixed(0)} ms; target <= 1000 ms)`);
  console.log(`quick open on ${N} files, last key to results painted: p50 ${pct(quick, 50).toFixed(0)} ms, p99 ${pct(quick, 99).toFixed(0)} ms (${quick.length} queries)`);
  console.log(`bare fs_quick_open round trip, same queries: p50 ${pct(bare, 50).toFixed(0)} ms`);

  // The graph: notes in 100 folders, each linking three others by [[name]].
  const G = Number(process.env.BENCH_GRAPH_NOTES ?? 10000);
  const L = Number(process.env.BENCH_GRAPH_LINKS ?? 30000);
  const graphVault = join(app.home, "graph-vault");
  let seed = 7;
  const rand = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
  const note = (i) => `note-${String(i).padStart(5, "0")}`;
  const links = Array.from({ length: G }, () => []);
  for (let e = 0; e < L; e++) links[e % G].push(Math.floor(rand() * G));
  for (let d = 0; d < 100; d++) await mkdir(join(graphVault, `f${d}`), { recursive: true });
  for (let i = 0; i < G; i += 500) {
    await Promise.all(
      Array.from({ length: Math.min(500, G - i) }, (_, j) => {
        const k = i + j;
        return writeFile(join(graphVault, `f${k % 100}`, `${note(k)}.md`), `# ${note(k)}\n\n${links[k].map((t) => `[[${note(t)}]]`).join(" ")}\n`);
      }),
    );
  }
  const g = await openVaultAllowing(app, graphVault);
  if (!g.ok) throw new Error(JSON.stringify(g));
  // The index is built on first use: ask once so the figure is the screen's, not the walk's.
  await app.session.executeAsync("const [v, done] = arguments; window.__TESSARYN_IPC__.invoke('fs_link_graph', { vaultPath: v }).then((r) => done(r.nodes.length), (e) => done(String(e)));", [graphVault]);
  const firstFrame = [];
  for (let round = 0; round < 3; round++) {
    await goto(app, "/vault");
    await sleep(300);
    const ms = await app.session.executeAsync(
      `const done = arguments[0];
       const t0 = performance.now();
       window.location.hash = "#/graph";
       const check = () => {
         const c = document.querySelector('.graph-canvas');
         // The screen marks the frame that first showed the graph with its time.
         if (c && c.dataset.rendered === 'true') done(Number(c.dataset.renderedAt) - t0);
         else requestAnimationFrame(check);
       };
       check();`,
    );
    firstFrame.push(ms);
  }
  const gl = await app.session.execute("const c = document.createElement('canvas').getContext('webgl'); const i = c && c.getExtension('WEBGL_debug_renderer_info'); return c ? (i ? c.getParameter(i.UNMASKED_RENDERER_WEBGL) : c.getParameter(c.RENDERER)) : 'none'");
  console.log(`WebGL renderer: ${gl}`);
  const drawn = await app.session.execute("const c = document.querySelector('.graph-canvas'); return [c.dataset.nodes, c.dataset.edges]");
  await until(() => app.session.execute("return document.querySelector('.graph-canvas')?.dataset.layout === 'done'"), { timeoutMs: 120000, what: "the layout" });
  await sleep(500);
  const pan = await app.session.executeAsync(
    `const done = arguments[0];
     const target = document.querySelector('.graph-canvas .sigma-mouse') || document.querySelector('.graph-canvas canvas:last-child');
     const box = target.getBoundingClientRect();
     let x = box.left + box.width / 2, y = box.top + box.height / 2;
     const fire = (type, el) => el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0, buttons: type === 'mouseup' ? 0 : 1 }));
     fire('mousedown', target);
     const gaps = [];
     let last = performance.now();
     let n = 0;
     const step = (now) => {
       gaps.push(now - last);
       last = now;
       x += 3; y += (n % 40 < 20 ? 2 : -2);
       fire('mousemove', target);
       if (++n < 180) requestAnimationFrame(step);
       else { fire('mouseup', target); done(gaps.slice(2)); }
     };
     requestAnimationFrame(step);`,
  );
  pan.sort((a, b) => a - b);
  firstFrame.sort((a, b) => a - b);
  console.log(`graph of ${drawn[0]} notes and ${drawn[1]} links: first frame ${firstFrame.map((x) => x.toFixed(0)).join(", ")} ms (median ${pct(firstFrame, 50).toFixed(0)} ms)`);
  console.log(`graph pan: frame interval p50 ${pct(pan, 50).toFixed(1)} ms, p95 ${pct(pan, 95).toFixed(1)} ms (${pan.length} frames)`);
} finally {
  await app.close();
}
