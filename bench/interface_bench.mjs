// Interface benchmarks, each beside a baseline measured in the same run:
//   - chunk sizes after brotli (quality 11, as the asset pack stores them);
//   - records with 100,000 contacts: first rows after opening the table, a sort by a text
//     column, frame times while scrolling (baselines: IndexedDB getAll of the same rows and
//     a bare sort of their keys, in the same page);
//   - command-bus round trip for form:set_field over HTTP (HTTP -> native -> page -> reply ->
//     HTTP), p50/p99 over 1,000 calls (baseline: GET /v1/health, answered natively).
// Run inside scripts/test-env with a test build:
//   scripts/test-env node bench/interface_bench.mjs build-test/tessaryn-desktop [contacts]
import { readdir, readFile, stat } from "node:fs/promises";
import { join, resolve } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const root = resolve(import.meta.dirname, "..");
const binary = process.argv[2];
const CONTACTS = Number(process.argv[3] ?? 100000);
if (!binary) {
  console.error("usage: node bench/interface_bench.mjs <tessaryn-desktop> [contacts]");
  process.exit(2);
}
process.env.TESSARYN_E2E_BINARY = resolve(binary);
const { launchApp, until } = await import(join(root, "tests/e2e/lib/app.mjs"));

const pct = (v, p) => {
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const ms = (x) => `${x.toFixed(1)} ms`;

async function chunks() {
  const dir = join(root, "out/assets");
  const rows = [];
  for (const name of await readdir(dir)) {
    const body = await readFile(join(dir, name));
    const br = brotliCompressSync(body, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
    rows.push({ name, raw: (await stat(join(dir, name))).size, br });
  }
  rows.sort((a, b) => b.br - a.br);
  console.log("\n== chunks after brotli (out/assets) ==");
  for (const r of rows) console.log(`${r.name.padEnd(44)} ${String((r.raw / 1024).toFixed(1)).padStart(8)} KB raw ${String((r.br / 1024).toFixed(1)).padStart(7)} KB br`);
  const entry = rows.filter((r) => /^index-.*\.(js|css)$/.test(r.name));
  const total = entry.reduce((n, r) => n + r.br, 0);
  console.log(`entry (index js + css): ${(total / 1024).toFixed(1)} KB after brotli (target <= 150 KB)`);
}

async function records(app) {
  console.log(`\n== records: ${CONTACTS.toLocaleString()} contacts ==`);
  const page = (s, a = []) => app.session.executeAsync(s, a);
  await app.session.setTimeouts({ script: 600000 }); // filling 100,000 rows takes a while
  // Fill the store directly (the page's own database), then reload on another screen so
  // the table opens cold.
  await until(() => app.session.execute("return !!document.querySelector('.records-foot')"), { what: "records" });
  const filled = await page(`
    const [n, done] = arguments;
    const open = indexedDB.open("tessaryn");
    open.onsuccess = () => {
      const db = open.result;
      const tx = db.transaction(["contacts", "companies"], "readwrite");
      const first = ["Ada","Alan","Grace","Linus","Margaret","Ken","Barbara","Edsger","Frances","Donald"];
      const last = ["Lovelace","Turing","Hopper","Torvalds","Hamilton","Thompson","Liskov","Dijkstra","Allen","Knuth"];
      for (let c = 0; c < 100; c++) tx.objectStore("companies").put({ id: "com_b" + c, name: "Company " + c, created_at: 0, updated_at: 0 });
      const s = tx.objectStore("contacts");
      for (let i = 0; i < n; i++) {
        const f = first[(i * 7) % 10], l = last[(i * 13) % 10] + " " + ((i * 7919) % 100000);
        s.put({ id: "con_b" + String(i).padStart(7, "0"), first_name: f, last_name: l, email: f.toLowerCase() + i + "@example.com",
          phone: "+44 20 " + (10000000 + i), company_id: "com_b" + (i % 100), job_title: "Engineer", status: "active",
          birthday: "1980-01-01", notes: null, created_at: 0, updated_at: 0 });
      }
      tx.oncomplete = () => { db.close(); done(n); };
      tx.onerror = () => done("error " + tx.error);
    };
    open.onerror = () => done("open error " + open.error);`, [CONTACTS]);
  if (filled !== CONTACTS) throw new Error(`filling failed: ${filled}`);
  await app.session.execute("location.hash = '#/settings'; setTimeout(() => location.reload(), 0); return 1").catch(() => {});
  await new Promise((r) => setTimeout(r, 1500));
  await app.waitForPage();
  await until(() => app.session.execute("return !!document.querySelector('.settings')"), { what: "settings after reload" });

  const baseline = await page(`
    const done = arguments[0];
    const open = indexedDB.open("tessaryn");
    open.onsuccess = () => {
      const db = open.result;
      const t0 = performance.now();
      const req = db.transaction("contacts").objectStore("contacts").getAll();
      req.onsuccess = () => {
        const t1 = performance.now();
        const keys = req.result.map((r) => String(r.last_name).toLowerCase());
        const t2 = performance.now();
        keys.sort();
        const t3 = performance.now();
        db.close();
        done({ getAll: t1 - t0, sortKeys: t3 - t2 });
      };
    };`);

  const open = await page(`
    const done = arguments[0];
    const t0 = performance.now();
    let first = null;
    const check = () => {
      if (first === null && document.querySelector(".rrow")) first = performance.now() - t0;
      const foot = document.querySelector(".records-foot")?.textContent ?? "";
      if (first !== null && /of [0-9,]+ contacts/.test(foot)) { done({ first, full: performance.now() - t0, foot }); return; }
      if (performance.now() - t0 > 60000) { done({ first, full: null, foot }); return; }
      requestAnimationFrame(check);
    };
    document.querySelector(".nav-item[data-screen=records]").click();
    requestAnimationFrame(check);`);

  const sort = await page(`
    const done = arguments[0];
    const btn = document.querySelector('.rhead[data-column=last_name] .sort-btn');
    const before = document.querySelector('.rrow [data-field=last_name]')?.textContent;
    const t0 = performance.now();
    btn.click();
    const check = () => {
      const now = document.querySelector('.rrow [data-field=last_name]')?.textContent;
      if (now !== before) requestAnimationFrame(() => done({ ms: performance.now() - t0, first: now }));
      else if (performance.now() - t0 > 20000) done({ ms: null });
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);`);

  const scroll = await page(`
    const done = arguments[0];
    const el = document.querySelector('.rtable-scroll');
    const frames = [];
    let last = performance.now();
    const t0 = last;
    const step = (t) => {
      frames.push(t - last);
      last = t;
      el.scrollTop += 480;
      if (t - t0 < 4000) requestAnimationFrame(step);
      else done(frames.slice(2));
    };
    requestAnimationFrame(step);`);

  console.log(`baseline: IndexedDB getAll ${ms(baseline.getAll)}, bare sort of the keys ${ms(baseline.sortKeys)}`);
  console.log(`open the table: first rows ${ms(open.first)} (target <= 300 ms), whole table ready ${ms(open.full)} [${open.foot}]`);
  console.log(`sort by last_name: ${sort.ms === null ? "did not finish" : ms(sort.ms)} (target <= 300 ms)`);
  console.log(`scrolling: ${scroll.length} frames, p50 ${ms(pct(scroll, 50))}, p95 ${ms(pct(scroll, 95))} (target p95 <= 33 ms), max ${ms(Math.max(...scroll))}`);
}

async function bus(app) {
  console.log("\n== command bus round trip ==");
  const info = await app.call("command_bus_set_enabled", { enabled: true });
  const headers = { Authorization: `Bearer ${info.token}`, "Content-Type": "application/json" };
  const post = (body) => fetch(`${info.url}/v1/commands/execute`, { method: "POST", headers, body: JSON.stringify(body) }).then((r) => r.json());
  const open = await post({ domain: "form", action: "open_new", payload: { entity: "contacts" } });
  if (!open.ok) throw new Error(JSON.stringify(open));
  const N = 1000;
  const time = async (fn) => {
    const out = [];
    for (let i = 0; i < 20; i++) await fn(i); // warm-up
    for (let i = 0; i < N; i++) {
      const t0 = performance.now();
      await fn(i);
      out.push(performance.now() - t0);
    }
    return out;
  };
  const health = await time(() => fetch(`${info.url}/v1/health`).then((r) => r.json()));
  const set = await time(async (i) => {
    const r = await post({ domain: "form", action: "set_field", payload: { field: "job_title", value: `Engineer ${i}` } });
    if (!r.ok) throw new Error(JSON.stringify(r));
  });
  console.log(`baseline GET /v1/health: p50 ${ms(pct(health, 50))}, p99 ${ms(pct(health, 99))}`);
  console.log(`form:set_field over HTTP: p50 ${ms(pct(set, 50))} (target <= 10 ms), p99 ${ms(pct(set, 99))}`);
  await post({ domain: "form", action: "close", payload: { discard: true } });
}

await chunks();
const app = await launchApp();
try {
  await bus(app);
  await records(app);
} finally {
  await app.close();
}
