import { describe, expect, it, vi } from "vitest";
import type { RecordRow } from "../../store/db";
import { type FetchPage, MAX_PAGES, PAGE_SIZE, type RecordQuery, RecordPager, type RecordsQueryResult } from "./paging";

// A store of `size` rows made up on demand: row i is "r{i}". Counts the rows it sends.
function syntheticStore(size: number) {
  const log: { offset: number; limit: number; query: RecordQuery }[] = [];
  const fetch: FetchPage = (_entity, query, offset, limit) => {
    log.push({ offset, limit, query });
    const rows: RecordRow[] = [];
    for (let i = offset; i < Math.min(size, offset + limit); i++) rows.push({ id: `r${i}`, created_at: 0, updated_at: 0, first_name: `n${i}` });
    return Promise.resolve({ rows, total: size, labels: {} });
  };
  return { fetch, log, sent: () => log.reduce((n, c) => n + Math.min(c.limit, Math.max(0, size - c.offset)), 0) };
}

const pagerOn = (fetch: FetchPage, query: RecordQuery = {}) => {
  const changes: number[] = [];
  const p = new RecordPager("contacts", query, fetch, (x) => changes.push(x.total ?? -1), () => {});
  return { p, changes };
};

describe("the table's window of rows", () => {
  it("costs the same to open, jump and scroll at 1,000 and 1,000,000 rows", async () => {
    const cost = async (size: number) => {
      const s = syntheticStore(size);
      const { p } = pagerOn(s.fetch);
      expect(await p.ready()).toBe(size);
      await p.ensure(0, 60); // the first screen and its margin
      await p.ensure(size / 2, size / 2 + 60); // a jump to the middle
      await p.ensure(size - 61, size - 1); // the end
      expect(p.rowAt(size - 1)?.id).toBe(`r${size - 1}`);
      expect(p.rowAt(size / 2 + 3)?.id).toBe(`r${size / 2 + 3}`);
      // Every query asks for one page.
      expect(s.log.every((c) => c.limit === PAGE_SIZE)).toBe(true);
      return { queries: s.log.length, rows: s.sent() };
    };
    const small = await cost(1000);
    const big = await cost(1_000_000);
    expect(big).toEqual(small);
    expect(big.queries).toBeLessThanOrEqual(5);
  });

  it("asks again only for pages it does not hold, and forgets the least recently used", async () => {
    const s = syntheticStore(1_000_000);
    const { p } = pagerOn(s.fetch);
    await p.ensure(0, 250);
    expect(s.log.map((c) => c.offset)).toEqual([0, 100, 200]);
    await p.ensure(10, 240);
    expect(s.log).toHaveLength(3);
    // Two concurrent asks for one page send one query.
    await Promise.all([p.ensure(5000, 5001), p.ensure(5050, 5060)]);
    expect(s.log).toHaveLength(4);
    // Scroll far enough to push the first pages out of the cache.
    for (let n = 10; n < 10 + MAX_PAGES; n++) await p.ensure(n * PAGE_SIZE, n * PAGE_SIZE);
    expect(p.rowAt(0)).toBeUndefined();
    expect(p.rowAt(10 * PAGE_SIZE + 1)?.id).toBe(`r${10 * PAGE_SIZE + 1}`);
  });

  it("never fetches past the end once the count is known", async () => {
    const s = syntheticStore(130);
    const { p } = pagerOn(s.fetch);
    await p.ready();
    await p.ensure(0, 5000);
    expect(s.log.map((c) => c.offset)).toEqual([0, 100]);
  });

  it("keeps the rows shown after a change until their fresh copies arrive", async () => {
    let version = 1;
    let release: (() => void) | null = null;
    const fetch: FetchPage = async (_e, _q, offset) => {
      if (version > 1) await new Promise<void>((r) => (release = r));
      const rows = [{ id: `r${offset}`, created_at: 0, updated_at: version, first_name: `v${version}` }];
      return { rows, total: 1, labels: {} } as RecordsQueryResult;
    };
    const { p } = pagerOn(fetch);
    await p.ensure(0, 0);
    version = 2;
    p.refresh();
    const again = p.ensure(0, 0);
    expect(p.rowAt(0)?.first_name).toBe("v1");
    await vi.waitFor(() => expect(release).not.toBeNull());
    release!();
    await again;
    expect(p.rowAt(0)?.first_name).toBe("v2");
  });

  it("stops asking after a failure until retry", async () => {
    let calls = 0;
    let fail = true;
    const fetch: FetchPage = () => {
      calls++;
      return fail ? Promise.reject("store unavailable") : Promise.resolve({ rows: [], total: 0, labels: {} });
    };
    const { p } = pagerOn(fetch);
    await expect(p.ready()).rejects.toThrow("store unavailable");
    await p.ensure(0, 10);
    expect(calls).toBe(1);
    fail = false;
    p.retry();
    expect(await p.ready()).toBe(0);
    expect(p.error).toBeNull();
    expect(calls).toBe(2);
  });

  it("drops the answers of a pager that was discarded", async () => {
    let release: (v: RecordsQueryResult) => void = () => {};
    const fetch: FetchPage = () => new Promise((r) => (release = r));
    const { p, changes } = pagerOn(fetch);
    const pending = p.ensure(0, 0);
    p.discard();
    release({ rows: [{ id: "late", created_at: 0, updated_at: 0 }], total: 1, labels: {} });
    await pending;
    expect(p.rowAt(0)).toBeUndefined();
    expect(p.total).toBeNull();
    expect(changes).toEqual([]);
  });
});
