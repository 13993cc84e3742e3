// The native record store called through the page's IPC in the real binary: a save
// announced to the page, a query, guarded SQL, CSV in and out, and an import cut short by
// SIGKILL that leaves nothing behind, so the next start finds the store as it was.
import assert from "node:assert/strict";
import { readdir, readFile, readlink, stat, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, describe, it } from "node:test";

import { binaryPath, launchApp, until } from "./lib/app.mjs";

const FIRE_AND_FORGET = `
const [cmd, args] = arguments;
window.__TESSARYN_IPC__.invoke(cmd, args).catch(() => {});
return true;
`;

function alive(pid) {
  return readFile(`/proc/${pid}/stat`, "utf8").then(
    (s) => !/^\d+ \(.*\) Z/.test(s),
    () => false,
  );
}

// How far the process has read into `file`: the offset of the descriptor it has open on
// it, or -1 while it has none.
async function readOffset(pid, file) {
  for (const fd of await readdir(`/proc/${pid}/fd`).catch(() => [])) {
    if ((await readlink(`/proc/${pid}/fd/${fd}`).catch(() => "")) !== file) continue;
    const info = await readFile(`/proc/${pid}/fdinfo/${fd}`, "utf8").catch(() => "");
    const pos = /^pos:\s+(\d+)/m.exec(info);
    if (pos) return Number(pos[1]);
  }
  return -1;
}

describe("native record store", () => {
  let app;
  let home;
  after(async () => {
    await app?.close();
  });

  it("saves, announces, queries, guards SQL and moves CSV in and out", async () => {
    app = await launchApp();
    home = app.home;
    await app.recordEvents("records:changed");
    const company = await app.call("records_save", { entity: "companies", values: { name: "Acme" } });
    const changed = await app.waitForEvent("records:changed", { pred: (e) => e.payload.entity === "companies" });
    assert.deepEqual(changed.payload, { entity: "companies", ids: [company.id] });

    const bad = await app.invoke("records_save", { entity: "contacts", values: { first_name: "Ann", last_name: "Lee", email: "nope" } });
    assert.deepEqual(bad, { ok: false, error: "email: is not a valid e-mail address" });

    const csv = "first_name,last_name,company\nAnn,Lee,Acme\nBob,Ray,\n";
    assert.deepEqual(await app.call("records_import_csv", { entity: "contacts", csv }), { imported: 2 });
    const page = await app.call("records_query", { entity: "contacts", sort: [{ field: "company_id" }], text: "lee" });
    assert.equal(page.total, 1);
    assert.equal(page.rows[0].company_id, company.id);
    assert.deepEqual(page.labels, { companies: { [company.id]: "Acme" } });

    const refused = await app.invoke("records_query_sql", { sql: "DELETE FROM contacts" });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /^Refused: /);
    const grouped = await app.call("records_query_sql", { sql: "SELECT count(*) FROM contacts WHERE last_name = ?", params: ["Ray"] });
    assert.deepEqual(grouped, { columns: ["count(*)"], rows: [[1]], truncated: false });

    const out = join(home, "contacts.csv");
    assert.deepEqual(await app.call("records_export_csv", { entity: "contacts", path: out, sort: [{ field: "first_name" }] }), { exported: 2 });
    const lines = (await readFile(out, "utf8")).split("\r\n");
    assert.equal(lines[0], "record_id,first_name,last_name,email,phone,company_id,company,job_title,status,birthday,notes");
    assert.match(lines[1], new RegExp(`^[0-9a-f-]{36},Ann,Lee,,,${company.id},Acme,,,,$`));

    const db = join(home, ".local/share/com.tessaryn.app/records.sqlite3");
    assert.equal((await stat(db)).mode & 0o777, 0o600);
  });

  it("an import killed half way leaves nothing, and the next start imports it whole", async () => {
    const rows = 150000;
    const file = join(home, "many.csv");
    let text = "first_name,last_name,email,job_title,status\n";
    for (let i = 0; i < rows; i++) text += `First${i},Last${i},person${i}@example.com,Job title number ${i % 50},lead\n`;
    await writeFile(file, text);
    const size = (await stat(file)).size;
    const before = (await app.call("records_query", { entity: "contacts", limit: 0 })).total;

    const pid = await app.driver.browserPid(binaryPath());
    await app.session.execute(FIRE_AND_FORGET, ["records_import_csv", { entity: "contacts", path: file }]);
    // Killed once the import has read a good part of the file and before it ends.
    const at = await until(
      async () => {
        const pos = await readOffset(pid, file);
        return pos >= 4 << 20 ? pos : null;
      },
      { timeoutMs: 60000, intervalMs: 5, what: "the import to read into the file" },
    );
    process.kill(pid, "SIGKILL");
    await until(async () => !(await alive(pid)), { what: "the application to end", timeoutMs: 20000 });
    assert.ok(at < size, `the import had read ${at} of ${size} bytes when killed`);
    await app.close({ keepHome: true });
    app = null;

    app = await launchApp({ home });
    assert.equal((await app.call("records_query", { entity: "contacts", limit: 0 })).total, before);
    assert.deepEqual((await app.call("records_query_sql", { sql: "PRAGMA integrity_check" })).rows, [["ok"]]);
    // Longer than a page script may wait: started, then awaited through its event.
    await app.recordEvents("records:changed");
    await app.session.execute(FIRE_AND_FORGET, ["records_import_csv", { entity: "contacts", path: file }]);
    await app.waitForEvent("records:changed", { pred: (e) => e.payload.entity === "contacts", timeoutMs: 180000 });
    assert.equal((await app.call("records_query", { entity: "contacts", limit: 0 })).total, before + rows);
    const found = await app.call("records_query", { entity: "contacts", text: "person149999@" });
    assert.equal(found.total, 1);
  });
});
