import { z } from "zod";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { TessarynIpc } from "../../host/ipc";
import { type RecordRow, db } from "../../store/db";
import { KEYS, getString, setString } from "../../store/keys";
import { fieldOf } from "./entities";
import { type FakeStore, fakeStore } from "./fake-store";
import { MOVE_CHUNK, moveOldRecords } from "./migrate";
import { TYPING_PAUSE_MS } from "./paging";
import type { TableState } from "./state";
import { cellErrorText } from "./Table";

z.config({ jitless: true });

const row = (id: string, fields: Record<string, unknown> = {}): RecordRow => ({ id, created_at: 1, updated_at: 2, ...fields });

describe("moving the old browser store's records", () => {
  const seed = async (n: number) => {
    const people = Array.from({ length: n }, (_, i) => row(`con_${String(i).padStart(6, "0")}`, { first_name: "A", last_name: `L${i}` }));
    await db().table("contacts").bulkPut(people);
    await db().table("companies").bulkPut([row("com_1", { name: "Acme" })]);
    return people;
  };
  beforeEach(async () => {
    setString(KEYS.recordsMoved, null);
    for (const t of ["contacts", "companies", "deals"]) await db().table(t).clear();
  });

  it("moves every record once, in chunks, then empties the old tables", async () => {
    const people = await seed(MOVE_CHUNK * 2 + 5);
    const got = new Map<string, RecordRow[]>();
    const sizes: number[] = [];
    const insert = vi.fn(async (entity: string, rows: RecordRow[]) => {
      sizes.push(rows.length);
      got.set(entity, [...(got.get(entity) ?? []), ...rows]);
    });
    expect(await moveOldRecords(insert)).toBe(people.length + 1);
    expect(sizes).toEqual([1, MOVE_CHUNK, MOVE_CHUNK, 5]);
    // Ids and timestamps as they were.
    expect(got.get("contacts")).toEqual(people);
    expect(got.get("companies")).toEqual([row("com_1", { name: "Acme" })]);
    expect(await db().table("contacts").count()).toBe(0);
    expect(getString(KEYS.recordsMoved)).toBe("1");
    // The flag stops a second move, even with records back in the old tables.
    await seed(3);
    insert.mockClear();
    expect(await moveOldRecords(insert)).toBe(0);
    expect(insert).not.toHaveBeenCalled();
  });

  it("keeps the old store and tries again at the next start when the move fails", async () => {
    await seed(MOVE_CHUNK + 1);
    let calls = 0;
    const failing = async () => {
      if (++calls === 3) throw "disk full";
    };
    await expect(moveOldRecords(failing)).rejects.toBe("disk full");
    expect(await db().table("contacts").count()).toBe(MOVE_CHUNK + 1);
    expect(getString(KEYS.recordsMoved)).toBeNull();
    const again = vi.fn(async () => {});
    expect(await moveOldRecords(again)).toBe(MOVE_CHUNK + 2);
    expect(getString(KEYS.recordsMoved)).toBe("1");
  });
});

describe("the records layer on the native commands", () => {
  let store: FakeStore;
  let data: typeof import("./data");
  let state: typeof import("./state");
  const table = (change: Partial<TableState> = {}): TableState => ({ entity: "contacts", sort: null, filters: [], quick: "", selection: [], ...change });

  beforeAll(async () => {
    setString(KEYS.recordsMoved, "1");
    store = fakeStore();
    window.__TESSARYN_IPC__ = store.ipc;
    data = await import("./data");
    state = await import("./state");
    await data.ensureStarted();
    store.rows.companies.set("k1", row("k1", { name: "Acme" }));
    for (const [id, first, last] of [
      ["c1", "Ada", "Lovelace"],
      ["c2", "Alan", "Turing"],
      ["c3", "Grace", "Hopper"],
    ] as const) {
      store.rows.contacts.set(id, row(id, { first_name: first, last_name: last, company_id: "k1" }));
    }
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("sends the text typed last once, after the typing pause and the older query, and drops the older answer", async () => {
    // A store whose answers the test releases one by one.
    const pending: { text: string; resolve: () => void }[] = [];
    const slow: TessarynIpc = {
      ...store.ipc,
      invoke: (cmd, args = {}) => {
        if (cmd !== "records_query") return store.ipc.invoke(cmd, args);
        return new Promise((resolve) => pending.push({ text: String(args.text ?? ""), resolve: () => resolve(store.ipc.invoke(cmd, args)) }));
      },
    };
    window.__TESSARYN_IPC__ = slow;
    try {
      vi.useFakeTimers({ toFake: ["setTimeout"] });
      const first = data.pagerFor("contacts", table({ quick: "a" }));
      const firstDone = first.ensure(0, 0);
      await vi.waitFor(() => expect(pending.map((p) => p.text)).toEqual(["a"]));
      // Two more keystrokes: nothing is sent while the pause runs or while "a" is in the store.
      void data.pagerFor("contacts", table({ quick: "al" })).ensure(0, 0);
      const last = data.pagerFor("contacts", table({ quick: "ala" }));
      const lastDone = last.ensure(0, 0);
      await vi.advanceTimersByTimeAsync(TYPING_PAUSE_MS * 3);
      expect(pending.map((p) => p.text)).toEqual(["a"]);
      // "a" answers (and is dropped); then only the last text is asked for.
      pending[0]!.resolve();
      await firstDone;
      await vi.waitFor(() => expect(pending.map((p) => p.text)).toEqual(["a", "ala"]));
      pending[1]!.resolve();
      await lastDone;
      expect(data.pagerFor("contacts", table({ quick: "ala" }))).toBe(last);
      expect(last.total).toBe(1);
      expect(last.rowAt(0)?.id).toBe("c2");
      expect(first.rowAt(0)).toBeUndefined();
      expect(first.total).toBeNull();
      expect(state.viewCounts.value.contacts).toBe(1);
    } finally {
      window.__TESSARYN_IPC__ = store.ipc;
    }
  });

  it("a sort or filter change queries at once; the same state keeps its pager", async () => {
    const sorted = data.pagerFor("contacts", table({ sort: { column: "last_name", direction: "desc" } }));
    expect(await sorted.ready()).toBe(3);
    expect([0, 1, 2].map((i) => sorted.rowAt(i)?.id)).toEqual(["c2", "c1", "c3"]);
    expect(data.pagerFor("contacts", table({ sort: { column: "last_name", direction: "desc" } }))).toBe(sorted);
    expect(data.labelOf("companies", "k1")).toBe("Acme");
    const last = store.calls.filter((c) => c.cmd === "records_query").at(-1)!.args;
    expect(last).toMatchObject({ entity: "contacts", sort: [{ field: "last_name", desc: true }], offset: 0, limit: 100 });
  });

  it("follows records:changed: the shown rows, their lookup labels and an unedited open form", async () => {
    const p = data.pagerFor("contacts", table());
    await p.ready();
    const forms = await import("./forms");
    const f = await forms.openRecordForm("contacts", "c1");
    // Another window renames the company and edits the contact.
    store.rows.companies.set("k1", row("k1", { name: "Acme Labs" }));
    store.emit("records:changed", { entity: "companies", ids: ["k1"] });
    store.rows.contacts.set("c1", row("c1", { first_name: "Augusta", last_name: "Lovelace", company_id: "k1" }));
    store.emit("records:changed", { entity: "contacts", ids: ["c1"] });
    await p.ensure(0, 2);
    await vi.waitFor(() => expect(state.getForm(f.form_id)?.values.first_name).toBe("Augusta"));
    expect(p.rowAt(0)?.first_name).toBe("Augusta");
    expect(data.labelOf("companies", "k1")).toBe("Acme Labs");
    forms.closeForm(f.form_id, true);
  });

  it.each([
    ["an answer", null, 200],
    ["a refused write", "Refused: only reads of the record store are allowed", 403],
    ["another database", "Refused: no other database or file", 403],
    ["the time limit", "query exceeded the 5 s limit", 400],
    ["a statement SQLite rejects", 'near "SELEC": syntax error', 400],
  ])("data:query_sql answers %s with %i", async (_n, failure, status) => {
    await import("./register");
    const { answerBridgeRequest } = await import("../../bus/bridge-answerer");
    if (failure) store.failNext("records_query_sql", failure);
    const r = await answerBridgeRequest({ request_id: "q", kind: "execute", domain: "data", action: "query_sql", payload: { sql: "SELECT count(*) FROM contacts" } });
    expect(r).toMatchObject({ statusCode: status, ...(failure ? { error: failure } : { data: { columns: ["count(*)"], rows: [[3]], truncated: false } }) });
  });

  it("turns the store's field refusals into form errors", async () => {
    await expect(data.saveRecord("contacts", null, { first_name: "Ada", last_name: "L", email: "nope" })).rejects.toMatchObject({
      errors: { email: "is not a valid e-mail address" },
    });
    await expect(data.saveRecord("contacts", null, { first_name: "Ada", last_name: "L", company_id: "missing" })).rejects.toMatchObject({
      errors: { company_id: "names no record of companies" },
    });
    expect(data.fieldErrors("contacts", "first_name: is required; email: bad")).toEqual({ first_name: "is required", email: "bad" });
    expect(data.fieldErrors("contacts", "database is locked")).toBeNull();
  });
});

describe("a refused cell edit's message", () => {
  const email = fieldOf("contacts", "email")!;
  it.each([
    ["the store's refusal, which names the field", "email: must be an e-mail address", "E-mail of 'Ada Lovelace': must be an e-mail address"],
    ["the page's own check", "is not a valid e-mail address", "E-mail of 'Ada Lovelace': is not a valid e-mail address"],
  ])("%s", (_n, message, expected) => {
    expect(cellErrorText("contacts", email, row("c1", { first_name: "Ada", last_name: "Lovelace" }), message)).toBe(expected);
  });
});
