// The deals board and the dashboard over a fake invoke that answers the native store's
// commands from a few records in memory, as the store does: pages of records_query,
// records_save with its validation and change notice, records_aggregate groups by key.
import { afterAll, describe, expect, it } from "vitest";
import { BusError, executeFromBus } from "../../bus/registry";
import type { TessarynIpc } from "../../host/ipc";
import { BoardModel, type DealCard, MAX_CARDS, STAGES, formatAmount, groupByStage, totalOf } from "./board-model";
import { CHARTS, ChartData, monthSeries, orderedSeries } from "./dashboard-model";
import { type Invoke, type Listen, PAGE_LIMIT, type RecordsChanged, type StoredRecord, storeClient } from "./store-client";

type Call = { cmd: string; args: Record<string, unknown> };

function fakeStore(records: Record<string, StoredRecord[]>, companies: Record<string, string> = {}) {
  const calls: Call[] = [];
  const handlers = new Set<(p: unknown) => void>();
  const emit = (change: RecordsChanged) => handlers.forEach((h) => h(change));
  let refuse: string | null = null;
  // Holds a save until released, to see what the board shows meanwhile.
  let gate: Promise<void> | null = null;
  const invoke: Invoke = async (cmd, args) => {
    calls.push({ cmd, args });
    const rows = records[args.entity as string] ?? [];
    if (cmd === "records_query") {
      const offset = (args.offset as number) ?? 0;
      const limit = (args.limit as number) ?? 100;
      const page = rows.slice(offset, offset + limit);
      const labels: Record<string, string> = {};
      for (const r of page) if (typeof r.company_id === "string") labels[r.company_id] = companies[r.company_id] ?? "";
      return { rows: page, total: rows.length, labels: { companies: labels } };
    }
    if (cmd === "records_get") {
      const r = rows.find((x) => x.id === args.id);
      return { record: r ? { ...r } : null, labels: {} };
    }
    if (cmd === "records_save") {
      if (gate) await gate;
      if (refuse) throw refuse;
      const values = args.values as Record<string, unknown>;
      if (!STAGES.includes(values.stage as string)) throw `stage: must be one of ${STAGES.join(", ")}`;
      const r = rows.find((x) => x.id === args.id)!;
      Object.assign(r, values);
      emit({ entity: args.entity as RecordsChanged["entity"], ids: [r.id] });
      return { ...r };
    }
    if (cmd === "records_aggregate") {
      const field = args.groupBy as string;
      const where = (args.where ?? {}) as Record<string, unknown>;
      const groups = new Map<string | null, number>();
      for (const r of rows) {
        if (Object.entries(where).some(([k, v]) => r[k] !== v)) continue;
        let key = (r[field] as string | null) ?? null;
        if (key !== null && args.bucket === "month") key = key.slice(0, 7);
        const add = args.measure === "sum" ? ((r[args.field as string] as number | null) ?? 0) : 1;
        groups.set(key, (groups.get(key) ?? 0) + add);
      }
      return { groups: [...groups].map(([key, value]) => ({ key, value })) };
    }
    throw `unknown command ${cmd}`;
  };
  const listen: Listen = (event, handler) => {
    expect(event).toBe("records:changed");
    handlers.add(handler);
    return () => handlers.delete(handler);
  };
  return {
    invoke,
    client: storeClient(invoke, listen),
    calls,
    emit,
    refuse: (text: string | null) => (refuse = text),
    hold: () => {
      let release!: () => void;
      gate = new Promise((r) => (release = r));
      return () => {
        gate = null;
        release();
      };
    },
  };
}

const deal = (id: string, stage: string, amount: number | null, company_id: string | null = null): StoredRecord => ({
  id,
  title: `Deal ${id}`,
  stage,
  amount,
  company_id,
  close_date: null,
});

const card = (id: string, stage: string, amount: number | null): DealCard => ({ id, title: id, stage, amount, companyId: null, company: "" });

describe("board columns", () => {
  it("has one column per stage in pipeline order, each with its cards and total to the cent", () => {
    const cards = [card("a", "won", 0.1), card("b", "won", 0.2), card("c", "qualified", null), card("d", "won", 100)];
    const { columns, other } = groupByStage(cards);
    expect(columns.map((c) => c.stage)).toEqual(["prospecting", "qualified", "proposal", "negotiation", "won", "lost"]);
    const won = columns.find((c) => c.stage === "won")!;
    expect(won.cards.map((c) => c.id)).toEqual(["a", "b", "d"]);
    expect(won.total).toBe(100.3); // not 100.30000000000001
    expect(columns.find((c) => c.stage === "qualified")!.total).toBe(0); // no amount counts 0
    expect(columns.find((c) => c.stage === "lost")!.cards).toEqual([]);
    expect(other).toEqual([]);
  });

  it.each([
    [null, "—"],
    [1200, "1200"],
    [1200.5, "1200.50"],
    [0.1 + 0.2, "0.30"],
  ])("writes the amount %s as %s", (v, text) => {
    // The tests' locale may group thousands; the digits and the cents are what count here.
    expect(formatAmount(v).replace(/[,\u00a0\u202f ]/g, "")).toBe(text);
  });

  it("keeps deals of an unknown stage apart instead of losing them", () => {
    const { columns, other } = groupByStage([card("x", "archived", 5), card("y", "won", 1)]);
    expect(other.map((c) => c.id)).toEqual(["x"]);
    expect(totalOf(columns.flatMap((c) => c.cards))).toBe(1);
  });
});

describe("the board over the store", () => {
  it("loads every deal across pages, with its company's label", async () => {
    const many = Array.from({ length: PAGE_LIMIT + 2 }, (_, i) => deal(`d${i}`, STAGES[i % STAGES.length]!, 1, i === 0 ? "k1" : null));
    const store = fakeStore({ deals: many }, { k1: "Acme" });
    const board = new BoardModel(store.client);
    await board.load();
    expect(board.cards()).toHaveLength(PAGE_LIMIT + 2);
    expect(store.calls.map((c) => [c.args.offset, c.args.limit])).toEqual([
      [0, PAGE_LIMIT],
      [PAGE_LIMIT, PAGE_LIMIT],
    ]);
    expect(board.cards()[0]).toMatchObject({ id: "d0", company: "Acme", companyId: "k1", amount: 1 });
    expect(board.columns().columns.reduce((n, c) => n + c.cards.length, 0)).toBe(PAGE_LIMIT + 2);
  });

  it("stops at the board's limit and keeps the store's total", async () => {
    const many = Array.from({ length: MAX_CARDS + 1 }, (_, i) => deal(`d${i}`, "won", 1));
    const store = fakeStore({ deals: many });
    const board = new BoardModel(store.client);
    await board.load();
    expect(board.cards()).toHaveLength(MAX_CARDS);
    expect(board.total.value).toBe(MAX_CARDS + 1);
    expect(store.calls.every((c) => (c.args.limit as number) <= PAGE_LIMIT)).toBe(true);
  });

  it("moves a card at once, saves only its stage, and keeps it there through a reload", async () => {
    const store = fakeStore({ deals: [deal("a", "prospecting", 10), deal("b", "prospecting", 5)] });
    const board = new BoardModel(store.client);
    await board.load();
    const release = store.hold();
    const moving = board.move("a", "proposal");
    const stageOf = (id: string) => board.cards().find((c) => c.id === id)!.stage;
    expect(stageOf("a")).toBe("proposal"); // shown before the store answers
    await board.load(); // a reload reading the old stage while the save is under way
    expect(stageOf("a")).toBe("proposal");
    release();
    await expect(moving).resolves.toMatchObject({ id: "a", stage: "proposal" });
    const save = store.calls.find((c) => c.cmd === "records_save")!;
    expect(save.args).toEqual({ entity: "deals", id: "a", values: { stage: "proposal" } });
    const { columns } = board.columns();
    expect(columns.find((c) => c.stage === "proposal")!.total).toBe(10);
    expect(columns.find((c) => c.stage === "prospecting")!.total).toBe(5);
  });

  it("puts the card back and answers the store's error when the save is refused", async () => {
    const store = fakeStore({ deals: [deal("a", "qualified", 1)] });
    const board = new BoardModel(store.client);
    await board.load();
    store.refuse("title: is required");
    await expect(board.move("a", "won")).rejects.toBe("title: is required");
    expect(board.cards()[0]!.stage).toBe("qualified");
    expect(board.pending.value.size).toBe(0);
  });

  it.each([
    ["an unknown stage", "a", "archived", /Unknown stage 'archived'/],
    ["a deal not on the board", "zz", "won", /No deal zz/],
  ])("refuses %s without calling the store", async (_n, id, stage, error) => {
    const store = fakeStore({ deals: [deal("a", "qualified", 1)] });
    const board = new BoardModel(store.client);
    await board.load();
    await expect(board.move(id, stage)).rejects.toThrow(error);
    expect(store.calls.some((c) => c.cmd === "records_save")).toBe(false);
  });

  it("reloads when deals or companies change, not for contacts", async () => {
    const deals = [deal("a", "won", 1, "k1")];
    const companies = { k1: "Acme" };
    const store = fakeStore({ deals }, companies);
    const board = new BoardModel(store.client);
    const stop = board.follow();
    await board.load();
    const queries = () => store.calls.filter((c) => c.cmd === "records_query").length;
    store.emit({ entity: "contacts", ids: ["c1"] });
    expect(queries()).toBe(1);
    companies.k1 = "Acme Ltd";
    store.emit({ entity: "companies", ids: ["k1"] });
    await expect.poll(() => board.cards()[0]?.company).toBe("Acme Ltd");
    stop();
    store.emit({ entity: "deals", ids: [] });
    expect(queries()).toBe(2);
  });
});

describe("dashboard series", () => {
  it("orders a choice field's groups by its options, fills missing ones, keeps unknown and empty groups last", () => {
    const s = orderedSeries(
      [
        { key: null, value: 2 },
        { key: "won", value: 7 },
        { key: "other", value: 1 },
      ],
      ["open", "won"],
    );
    expect(s.labels).toEqual(["Open", "Won", "Other", "(none)"]);
    expect(s.values).toEqual([0, 7, 1, 2]);
  });

  it("runs months without gaps from the first to the last, across a year, and counts undated apart", () => {
    const s = monthSeries([
      { key: "2027-02", value: 3 },
      { key: "2026-11", value: 1 },
      { key: null, value: 4 },
    ]);
    expect(s.keys).toEqual(["2026-11", "2026-12", "2027-01", "2027-02"]);
    expect(s.values).toEqual([1, 0, 0, 3]);
    expect(s.undated).toBe(4);
    expect(monthSeries([]).keys).toEqual([]);
  });

  it("asks one aggregate per chart and follows only its own entity", async () => {
    const store = fakeStore({
      deals: [
        { ...deal("a", "won", 100), close_date: "2027-03-04" },
        { ...deal("b", "won", 50), close_date: "2027-05-01" },
        deal("c", "lost", 25),
      ],
      contacts: [
        { id: "p1", status: "lead" },
        { id: "p2", status: "lead" },
        { id: "p3", status: null },
      ],
    });
    const charts = CHARTS.map((plan) => new ChartData(plan, store.client));
    await Promise.all(charts.map((c) => c.load()));
    expect(store.calls.map((c) => c.cmd)).toEqual(["records_aggregate", "records_aggregate", "records_aggregate"]);
    const [amount, won, contacts] = charts.map((c) => c.series.value!);
    expect(Object.fromEntries(amount!.keys.map((k, i) => [k, amount!.values[i]]))).toMatchObject({ won: 150, lost: 25, proposal: 0 });
    expect(won!.keys).toEqual(["2027-03", "2027-04", "2027-05"]);
    expect(won!.values).toEqual([1, 0, 1]);
    expect(contacts!.values).toEqual([2, 0, 0, 0, 1]);

    const stops = charts.map((c) => c.follow());
    store.calls.length = 0;
    store.emit({ entity: "contacts", ids: ["p1"] });
    await expect.poll(() => store.calls.length).toBe(1);
    expect(store.calls[0]!.args.entity).toBe("contacts");
    // Changes that arrive while a chart loads fold into one more load.
    store.calls.length = 0;
    for (let i = 0; i < 5; i++) store.emit({ entity: "deals", ids: [] });
    await Promise.all(charts.map((c) => c.load()));
    expect(store.calls.filter((c) => c.args.entity === "deals")).toHaveLength(4);
    stops.forEach((s) => s());
  });

  it("shows the store's error and clears it on the next good answer", async () => {
    const store = fakeStore({ contacts: [] });
    const chart = new ChartData(CHARTS[2]!, store.client);
    store.client.aggregate = () => Promise.reject("no such table: contacts");
    await chart.load();
    expect(chart.error.value).toBe("no such table: contacts");
    store.client.aggregate = () => Promise.resolve([{ key: "lead", value: 1 }]);
    await chart.load();
    expect(chart.error.value).toBeNull();
    expect(chart.series.value!.values[0]).toBe(1);
  });
});

describe("records:move_deal_stage over the bus", () => {
  const store = fakeStore({ deals: [deal("a", "qualified", 1)] });
  window.__TESSARYN_IPC__ = { invoke: (cmd, args) => store.invoke(cmd, args ?? {}), listen: () => () => {}, label: "main" } satisfies TessarynIpc;
  afterAll(() => {
    delete window.__TESSARYN_IPC__;
  });
  const ctx = { source: "test", target: "tessaryn-desktop", timeoutMs: 5000 };
  const run = async (payload: unknown) => {
    await import("./board-register");
    store.calls.length = 0;
    return executeFromBus("records:move_deal_stage", payload, ctx).then(
      (data) => ({ status: 200, data }),
      (e: unknown) => (e instanceof BusError ? { status: e.status, data: e.message } : { status: 500, data: String(e) }),
    );
  };

  it.each([
    ["moves the deal and answers both stages", { id: "a", stage: "won" }, null, 200, { id: "a", title: "Deal a", stage: "won", previous_stage: "qualified" }, ["records_get", "records_save"]],
    ["answers 404 for a deal that is not there", { id: "nope", stage: "won" }, null, 404, "No deal with id 'nope'", ["records_get"]],
    ["answers 400 for a stage that is not one", { id: "a", stage: "archived" }, null, 400, expect.stringContaining("stage"), []],
    ["answers 400 with the store's text when it refuses", { id: "a", stage: "lost" }, "title: is required", 400, "title: is required", ["records_get", "records_save"]],
  ])("%s", async (_n, payload, refusal, status, data, cmds) => {
    store.refuse(refusal);
    expect(await run(payload)).toEqual({ status, data });
    expect(store.calls.map((c) => c.cmd)).toEqual(cmds);
  });
});
