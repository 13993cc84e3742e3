import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { LatestSearch, queryMode } from "./search";

describe("query mode", () => {
  it("follows the native search's rules", () => {
    expect(queryMode("?invoice")).toEqual({ mode: "content", pattern: "invoice" });
    expect(queryMode("  ?  total ")).toEqual({ mode: "content", pattern: "total" });
    expect(queryMode('"invoice total"')).toEqual({ mode: "content", pattern: "invoice total" });
    expect(queryMode("'a b'")).toEqual({ mode: "content", pattern: "a b" });
    expect(queryMode("?")).toEqual({ mode: "name", text: "?" });
    expect(queryMode('"')).toEqual({ mode: "name", text: '"' });
    expect(queryMode("readme")).toEqual({ mode: "name", text: "readme" });
  });
});

describe("LatestSearch", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("debounces, keeps one search in flight and delivers only the newest query", async () => {
    const started: string[] = [];
    const resolvers = new Map<string, (r: string) => void>();
    const delivered: string[] = [];
    const search = new LatestSearch<string>(
      (q) => {
        started.push(q);
        return new Promise((resolve) => resolvers.set(q, resolve));
      },
      (q, r) => delivered.push(`${q}=${r}`),
      () => {},
      50,
    );
    search.set("n");
    search.set("no");
    await vi.advanceTimersByTimeAsync(60);
    expect(started).toEqual(["no"]);

    search.set("not");
    search.set("notes");
    await vi.advanceTimersByTimeAsync(60);
    expect(started).toEqual(["no"]); // still one in flight

    resolvers.get("no")!("old");
    await vi.advanceTimersByTimeAsync(0);
    expect(delivered).toEqual([]); // stale answer dropped
    expect(started).toEqual(["no", "notes"]);

    resolvers.get("notes")!("new");
    await vi.advanceTimersByTimeAsync(0);
    expect(delivered).toEqual(["notes=new"]);
  });

  it("reports a failure of the newest query only", async () => {
    const failed: string[] = [];
    const search = new LatestSearch<string>(
      (q) => (q === "bad" ? Promise.reject("boom") : Promise.resolve("ok")),
      () => {},
      (q, e) => failed.push(`${q}:${String(e)}`),
      10,
    );
    search.set("bad");
    await vi.advanceTimersByTimeAsync(20);
    expect(failed).toEqual(["bad:boom"]);
  });
});
