// Quick open's runner: keys that arrive before its turn make one query, one query is in
// flight at a time, and an answer that comes after a newer one was shown is dropped.
import { describe, expect, it } from "vitest";

import { LatestAnswer, markRuns, type Schedule } from "./latest";

function harness() {
  const frames: (() => void)[] = [];
  const schedule: Schedule = (run) => {
    frames.push(run);
    return () => frames.splice(frames.indexOf(run), 1);
  };
  const pending = new Map<string, { resolve: (r: string) => void; reject: (e: unknown) => void }>();
  const sent: string[] = [];
  const shown: string[] = [];
  const runner = new LatestAnswer<string>(
    (q) => {
      sent.push(q);
      return new Promise((resolve, reject) => pending.set(q, { resolve, reject }));
    },
    (q, r) => shown.push(`${q}=${r}`),
    (q, e) => shown.push(`${q}!${String(e)}`),
    schedule,
  );
  const frame = () => frames.splice(0).forEach((f) => f());
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { runner, sent, shown, pending, frame, settle };
}

describe("LatestAnswer", () => {
  it("sends the newest text once when its turn comes", () => {
    const h = harness();
    h.runner.set("m");
    h.runner.set("mt");
    h.runner.set("mtg");
    expect(h.sent).toEqual([]);
    h.frame();
    expect(h.sent).toEqual(["mtg"]);
  });

  it("keeps one query in flight and sends the newest text when it answers", async () => {
    const h = harness();
    h.runner.set("m");
    h.frame();
    for (const q of ["mt", "mtg"]) {
      h.runner.set(q);
      h.frame();
    }
    expect(h.sent).toEqual(["m"]);
    h.pending.get("m")!.resolve("1");
    await h.settle();
    expect(h.sent).toEqual(["m", "mtg"]);
    expect(h.runner.busy).toBe(true);
    h.pending.get("mtg")!.resolve("3");
    await h.settle();
    expect(h.shown).toEqual(["m=1", "mtg=3"]);
    expect(h.runner.busy).toBe(false);
  });

  it("drops an answer that arrives after the answer to a later query (Enter sends at once)", async () => {
    const h = harness();
    h.runner.set("mt");
    h.frame();
    h.runner.set("mtg");
    h.runner.flush();
    expect(h.sent).toEqual(["mt", "mtg"]);
    h.pending.get("mtg")!.resolve("3");
    await h.settle();
    h.pending.get("mt")!.resolve("2");
    await h.settle();
    expect(h.shown).toEqual(["mtg=3"]);
    expect(h.sent).toEqual(["mt", "mtg"]);
  });

  it("treats a failure like an answer, and a stale failure like a stale answer", async () => {
    const h = harness();
    h.runner.set("a");
    h.frame();
    h.runner.set("ab");
    h.runner.flush();
    h.pending.get("ab")!.reject("index gone");
    await h.settle();
    h.pending.get("a")!.reject("late");
    await h.settle();
    expect(h.shown).toEqual(["ab!index gone"]);
  });

  it("sends at once on flush and nothing after dispose", async () => {
    const h = harness();
    h.runner.set("plan");
    h.runner.flush();
    expect(h.sent).toEqual(["plan"]);
    h.runner.set("plans");
    h.runner.dispose();
    h.frame();
    h.pending.get("plan")!.resolve("x");
    await h.settle();
    expect(h.sent).toEqual(["plan"]);
    expect(h.shown).toEqual([]);
  });
});

describe("markRuns", () => {
  it.each([
    ["meeting-plan.md", [0, 2, 8], 0, "[m]e[e]ting-[p]lan.md"],
    // Offsets into "notes/meeting-plan.md" marking the file name that starts at 6.
    ["meeting-plan.md", [1, 6, 7, 14], 6, "[me]eting-[p]lan.md"],
    ["ab", [5, -1], 0, "ab"],
  ])("marks %s at %j (offset %i)", (text, positions, offset, want) => {
    expect(markRuns(text, positions, offset).map((r) => (r.mark ? `[${r.text}]` : r.text)).join("")).toBe(want);
  });
});
