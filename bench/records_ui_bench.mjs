#!/usr/bin/env node
// Records table figures in the real binary, on a native store of 1,000,000 contacts
// (imported from a generated CSV file first; the import time is reported too):
//   - open: from the navigation to the contacts table to its first rows painted;
//   - sort: from the click on a text column's header to the sorted first rows painted;
//   - quick filter: from a keystroke in the quick filter to its matching rows painted
//     (the typing pause, the native query and rendering included), p50 and p90, beside
//     the bare records_query round trip of the same texts;
//   - scroll: frame times while the table scrolls steadily through the rows (p50, p95),
//     then while it jumps to random places, and how many frames showed rows still waiting
//     for their page;
//   - memory: the web process with the table open and scrolled, beside an empty table.
// Run inside scripts/test-env with the binary in TESSARYN_E2E_BINARY:
//   scripts/test-env env TESSARYN_E2E_BINARY=build-test/tessaryn-desktop node bench/records_ui_bench.mjs
// BENCH_RECORDS sets the number of contacts (1,000,000 by default).
import { createWriteStream } from "node:fs";
import { once } from "node:events";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { launchApp, until } from "../tests/e2e/lib/app.mjs";
import { goto, webProcessRssKb } from "../tests/e2e/lib/ui.mjs";

const N = Number(process.env.BENCH_RECORDS ?? 1_000_000);
const FIRST = ["Ada", "Alan", "Grace", "Linus", "Margaret", "Ken", "Barbara", "Edsger", "Frances", "Donald", "Radia", "Hedy"];
const LAST = ["Lovelace", "Turing", "Hopper", "Torvalds", "Hamilton", "Thompson", "Liskov", "Dijkstra", "Allen", "Knuth", "Perlman", "Lamarr"];
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
const fmt = (ms) => `${ms.toFixed(0)} ms`;

async function writeCsv(path) {
  const out = createWriteStream(path);
  out.write("first_name,last_name,email,phone,job_title,status\r\n");
  let chunk = "";
  for (let i = 0; i < N; i++) {
    chunk += `${FIRST[i % FIRST.length]},${LAST[(i * 7 + (i >> 4)) % LAST.length]}${i % 997},c${i}@example.com,+44 20 ${String(i).padStart(8, "0")},Engineer,${["lead", "active", "customer", "inactive"][i % 4]}\r\n`;
    if (chunk.length > 1 << 20) {
      if (!out.write(chunk)) await once(out, "drain");
      chunk = "";
    }
  }
  out.end(chunk);
  await once(out, "finish");
}

// Runs `action` (page script text) and answers the time until `ready` (page expression)
// holds and the next frame has painted.
const timeToPaint = (app, action, ready, args = []) =>
  app.session.executeAsync(
    `const [args, done] = [arguments[0], arguments[1]];
     const t0 = performance.now();
     (function () { ${action} })();
     const check = () => { if (${ready}) requestAnimationFrame(() => done(performance.now() - t0)); else requestAnimationFrame(check); };
     requestAnimationFrame(check);`,
    [args],
  );

const app = await launchApp();
try {
  await app.session.setTimeouts({ script: 600000 });
  const csv = join(app.home, "contacts.csv");
  await writeCsv(csv);
  // Started in the page and polled: one WebDriver call cannot wait as long as a large import.
  const t0 = Date.now();
  await app.session.execute(
    `window.__benchImport = null;
     window.__TESSARYN_IPC__.invoke("records_import_csv", { entity: "contacts", path: arguments[0] }).then(
       (v) => (window.__benchImport = { ok: true, v }), (e) => (window.__benchImport = { ok: false, e: String(e) }));
     return true;`,
    [csv],
  );
  const done = await until(() => app.session.execute("return window.__benchImport"), { what: "the import", timeoutMs: 3600000, intervalMs: 1000 });
  if (!done.ok) throw new Error(`import failed: ${done.e}`);
  const imported = done.v;
  console.log(`import of ${N.toLocaleString()} contacts from CSV: ${((Date.now() - t0) / 1000).toFixed(1)} s (${JSON.stringify(imported)})`);

  // Memory: the web process with an empty table (companies: only contacts were imported),
  // against the same once the contacts table has been opened and scrolled through (below).
  await goto(app, "/records/companies");
  await until(() => app.session.execute("return !document.querySelector('.rrow[data-record-id]') && !!document.querySelector('.screen.records')"), { what: "the empty companies table" });
  await sleep(1000);
  const emptyKb = (await webProcessRssKb(app)).maxKb;

  // Open: from another screen to the first rows of the contacts table.
  const open = [];
  for (let round = 0; round < 5; round++) {
    await goto(app, "/settings");
    await until(() => app.session.execute("return !document.querySelector('.rtable')"), { what: "the table gone" });
    await sleep(200);
    open.push(
      await timeToPaint(app, "location.hash = '#/records/contacts';", "document.querySelectorAll('.rrow[data-record-id]').length > 10"),
    );
  }
  open.sort((a, b) => a - b);

  // Sort by last name, ascending then descending, then unsorted: each click to its rows.
  const sort = [];
  for (let round = 0; round < 6; round++) {
    const ms = await timeToPaint(
      app,
      "window.__benchFirst = document.querySelector('.rrow[data-record-id]')?.dataset.recordId; document.querySelector('.rhead[data-column=last_name] .sort-btn').click();",
      "document.querySelector('.rrow[data-record-id]') && document.querySelector('.rrow[data-record-id]').dataset.recordId !== window.__benchFirst && !document.querySelector('.rrow.pending')",
    );
    sort.push(ms);
  }
  sort.sort((a, b) => a - b);

  // Quick filter: type a query key by key (120 ms apart, a quick typist); time from the
  // last key to the rows that match it.
  const queries = ["lovelace12", "turing3", "c4242", "hopper99", "knuth7", "+44 20 0000123", "lamarr500", "dijkstra1"];
  const filter = [];
  for (const q of queries) {
    const ms = await app.session.executeAsync(
      `const [q, done] = arguments;
       const input = document.querySelector('.quick-filter');
       input.focus();
       let k = 0;
       let t0 = 0;
       const seq = () => document.querySelector('.rtable')?.dataset.query;
       let before = null;
       const typeNext = () => {
         before = seq();
         input.value = q.slice(0, ++k);
         input.dispatchEvent(new InputEvent('input', { bubbles: true, data: q[k - 1] }));
         if (k < q.length) setTimeout(typeNext, 120);
         else { t0 = performance.now(); requestAnimationFrame(wait); }
       };
       const wait = () => {
         const foot = document.querySelector('.records-foot')?.textContent ?? '';
         const rows = [...document.querySelectorAll('.rrow[data-record-id]')];
         const settled = seq() !== before && !document.querySelector('.rrow.pending') && !foot.startsWith('Loading');
         const matches = rows.length > 0 && rows.every((r) => r.textContent.toLowerCase().includes(q.toLowerCase()));
         if (settled && (matches || document.querySelector('.rtable')?.dataset.rowCount === '0')) requestAnimationFrame(() => done(performance.now() - t0));
         else requestAnimationFrame(wait);
       };
       typeNext();`,
      [q],
    );
    filter.push(ms);
    await app.session.execute("const i = document.querySelector('.quick-filter'); i.value = ''; i.dispatchEvent(new InputEvent('input', { bubbles: true })); return true;");
    await until(() => app.session.execute("return !!document.querySelector('.rrow[data-record-id]') && !document.querySelector('.rrow.pending')"), { what: "all rows again" });
  }
  filter.sort((a, b) => a - b);

  // The bare store query of each final text, as the table sends it: the floor under the
  // figures above.
  const bare = [];
  for (const q of queries) {
    bare.push(
      await app.session.executeAsync(
        `const [q, done] = arguments;
         const t0 = performance.now();
         window.__TESSARYN_IPC__.invoke("records_query", { entity: "contacts", text: q, offset: 0, limit: 100 }).then(() => done(performance.now() - t0), () => done(-1));`,
        [q],
      ),
    );
  }
  bare.sort((a, b) => a - b);

  // Scroll: 600 frames moving 96 px each (3 rows a frame), then jumps across the table.
  const scroll = await app.session.executeAsync(
    `const done = arguments[0];
     const s = document.querySelector('.rtable-scroll');
     s.scrollTop = 0;
     const frames = [];
     let pendingFrames = 0;
     let last = performance.now();
     let n = 0;
     const step = (now) => {
       frames.push(now - last);
       last = now;
       if (document.querySelector('.rrow.pending')) pendingFrames++;
       if (n < 600) s.scrollTop += 96;
       else s.scrollTop = Math.floor(Math.random() * s.scrollHeight);
       if (++n < 660) requestAnimationFrame(step);
       else done({ frames, pendingFrames });
     };
     requestAnimationFrame((now) => { last = now; requestAnimationFrame(step); });`,
  );
  await sleep(1000);
  const openKb = (await webProcessRssKb(app)).maxKb;
  const steady = scroll.frames.slice(1, 600).sort((a, b) => a - b);
  const jumps = scroll.frames.slice(601).sort((a, b) => a - b);

  console.log(`contacts in the store: ${N.toLocaleString()}`);
  console.log(`open the table to first rows painted: median ${fmt(pct(open, 50))} (runs ${open.map((x) => x.toFixed(0)).join(", ")} ms)`);
  console.log(`sort by last name, click to sorted rows painted: median ${fmt(pct(sort, 50))}, worst ${fmt(sort[sort.length - 1])}`);
  console.log(`quick filter, last keystroke to matching rows painted: p50 ${fmt(pct(filter, 50))}, p90 ${fmt(pct(filter, 90))} (texts under three characters wait out a 60 ms typing pause first)`);
  console.log(`bare records_query of the same texts: p50 ${fmt(pct(bare, 50))}, p90 ${fmt(pct(bare, 90))}`);
  console.log(`steady scroll (3 rows a frame), frame times: p50 ${pct(steady, 50).toFixed(1)} ms, p95 ${pct(steady, 95).toFixed(1)} ms`);
  console.log(`random jumps across the table, frame times: p50 ${pct(jumps, 50).toFixed(1)} ms, p95 ${pct(jumps, 95).toFixed(1)} ms`);
  console.log(`frames that showed rows still waiting for their page: ${scroll.pendingFrames} of ${scroll.frames.length}`);
  console.log(`web process memory: empty table ${(emptyKb / 1024).toFixed(0)} MB, contacts table open and scrolled ${(openKb / 1024).toFixed(0)} MB (+${((openKb - emptyKb) / 1024).toFixed(0)} MB; target at most +100 MB)`);
} finally {
  await app.close();
}
