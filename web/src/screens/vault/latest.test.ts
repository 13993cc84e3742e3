// Quick open's runner: keys within one frame make one query, and an answer that comes
// after a newer one was shown is dropped.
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
  it("sends the newest text once per frame", () => {
    const h = harness();
    h.runner.set("m");
    h.runner.set("mt");
    h.runner.set("mtg");
    expect(h.sent).toEqual([]);
    h.frame();
    expect(h.sent).toEqual(["mtg"]);
  });

  it("drops an answer that arrives after a newer one was shown, and shows answers that come in order", async () => {
    const h = harness();
    for (const q of ["m", "mt", "mtg"]) {
      h.runner.set(q);
      h.frame();
    }
    h.pending.get("mt")!.resolve("2");
    await h.settle();
    expect(h.runner.busy).toBe(true);
    h.pending.get("mtg")!.resolve("3");
    await h.settle();
    h.pending.get("m")!.resolve("1");
    await h.settle();
    expect(h.shown).toEqual(["mt=2", "mtg=3"]);
    expect(h.runner.busy).toBe(false);
  });

  it("treats a failure like an answer, and a stale failure like a stale answer", async () => {
    const h = harness();
    h.runner.set("a");
    h.frame();
    h.runner.set("ab");
    h.frame();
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
