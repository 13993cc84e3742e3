// Records left in the page's old IndexedDB store move into the native store once, at the
// next start: all of them with their ids and timestamps, after which the old tables are
// empty and a flag keeps a later start from moving anything again.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { launchApp, until } from "./lib/app.mjs";

const N = 4500;

// Runs in the page: puts rows into the old store's tables with the plain IndexedDB API.
const PUT_OLD = `
const [rows, done] = arguments;
const open = indexedDB.open("tessaryn");
open.onerror = () => done("open failed: " + open.error);
open.onsuccess = () => {
  const db = open.result;
  const tx = db.transaction(["contacts", "companies"], "readwrite");
  for (const [table, row] of rows) tx.objectStore(table).put(row);
  tx.oncomplete = () => { db.close(); done("ok"); };
  tx.onerror = () => done("put failed: " + tx.error);
};`;

const COUNT_OLD = `
const done = arguments[0];
const open = indexedDB.open("tessaryn");
open.onsuccess = () => {
  const db = open.result;
  const req = db.transaction("contacts").objectStore("contacts").count();
  req.onsuccess = () => { db.close(); done(req.result); };
};`;

describe("moving the old browser store's records", () => {
  let app;
  const contacts = () => app.call("records_query", { entity: "contacts", sort: [{ field: "last_name" }], limit: 2 });
  const restart = async () => {
    const home = app.home;
    await app.close({ keepHome: true });
    app = await launchApp({ home });
    await app.session.setTimeouts({ script: 60000 });
  };

  before(async () => {
    app = await launchApp();
    await app.session.setTimeouts({ script: 60000 });
  });
  after(async () => {
    await app?.close();
  });

  it("moves every record in at the next start, then empties the old tables", async () => {
    // The first start had nothing to move and set the flag; records written by an older
    // version of the page are there, and the flag is not.
    await until(() => app.session.execute("return localStorage.getItem('tessaryn:records-moved')"), { what: "the first start's flag" });
    const rows = [["companies", { id: "com_old_1", name: "Old Works", created_at: 1000, updated_at: 2000 }]];
    for (let i = 0; i < N; i++) {
      rows.push(["contacts", { id: `con_old_${String(i).padStart(5, "0")}`, first_name: "Old", last_name: `Row${String(i).padStart(5, "0")}`, company_id: "com_old_1", created_at: 1000 + i, updated_at: 2000 + i }]);
    }
    assert.equal(await app.session.executeAsync(PUT_OLD, [rows]), "ok");
    await app.session.execute("localStorage.removeItem('tessaryn:records-moved'); return true;");
    await restart();
    await until(() => app.session.execute("return localStorage.getItem('tessaryn:records-moved') === '1'"), { what: "the move done", timeoutMs: 30000 });
    const moved = await until(async () => {
      const r = await contacts();
      return r.total === N && r;
    }, { what: "the moved records", timeoutMs: 30000 });
    assert.deepEqual(
      moved.rows.map((r) => [r.id, r.last_name, r.company_id, r.created_at, r.updated_at]),
      [
        ["con_old_00000", "Row00000", "com_old_1", 1000, 2000],
        ["con_old_00001", "Row00001", "com_old_1", 1001, 2001],
      ],
    );
    assert.deepEqual(moved.labels, { companies: { com_old_1: "Old Works" } });
    await until(async () => (await app.session.executeAsync(COUNT_OLD)) === 0, { what: "the old tables emptied" });
  });

  it("moves nothing a second time", async () => {
    assert.equal(await app.session.executeAsync(PUT_OLD, [[["contacts", { id: "con_late", first_name: "Late", last_name: "Row", created_at: 1, updated_at: 1 }]]]), "ok");
    await restart();
    await until(() => app.session.execute("return !!document.querySelector('.rtable')"), { what: "the table" });
    assert.equal((await contacts()).total, N);
    assert.equal(await app.session.executeAsync(COUNT_OLD), 1);
  });
});
