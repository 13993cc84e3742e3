import { describe, expect, it } from "vitest";

import { InputQueue, OutputRouter, PendingWrites, type OutputSink } from "./flow";
import { terminalKeyAction, zoomed, type KeyLike } from "./keys";

const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  key: k,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  ...mods,
});

describe("terminal keys", () => {
  it("gives the shell every key but Ctrl+Shift chords and zoom", () => {
    const cases: [KeyLike, string][] = [
      [key("k", { ctrlKey: true }), "shell"],
      [key("p", { ctrlKey: true }), "shell"],
      [key("w", { ctrlKey: true }), "shell"],
      [key("s", { ctrlKey: true }), "shell"],
      [key("c", { ctrlKey: true }), "shell"],
      [key("Tab", { ctrlKey: true }), "shell"],
      [key("x", { altKey: true }), "shell"],
      [key("C", { ctrlKey: true, shiftKey: true }), "copy"],
      [key("V", { ctrlKey: true, shiftKey: true }), "paste"],
      [key("F", { ctrlKey: true, shiftKey: true }), "find"],
      [key("P", { ctrlKey: true, shiftKey: true }), "app"],
      [key("+", { ctrlKey: true, shiftKey: true }), "zoom-in"],
      [key("-", { ctrlKey: true }), "zoom-out"],
      [key("0", { ctrlKey: true }), "zoom-reset"],
    ];
    for (const [k, want] of cases) expect(terminalKeyAction(k), JSON.stringify(k)).toBe(want);
    expect(zoomed(32, "zoom-in")).toBe(32);
    expect(zoomed(9, "zoom-out")).toBe(8);
    expect(zoomed(8, "zoom-out")).toBe(8);
  });
});

describe("output routing", () => {
  const sink = (log: string[], consume = true): OutputSink & { pending: (() => void)[] } => {
    const pending: (() => void)[] = [];
    return {
      pending,
      write: (data, done) => {
        log.push(data);
        if (consume) done();
        else pending.push(done);
      },
      exited: () => log.push("<exit>"),
    };
  };

  it("acknowledges a chunk only when the emulator has consumed it", async () => {
    const router = new OutputRouter();
    const log: string[] = [];
    const s = sink(log, false);
    router.attach("session-1", s);
    let acked = false;
    void router.data("session-1", "abc")!.then(() => (acked = true));
    await Promise.resolve();
    expect(acked).toBe(false);
    s.pending[0]!();
    await Promise.resolve();
    expect(acked).toBe(true);
    // Other windows' sessions are consumed at once.
    expect(router.data("session-9", "x")).toBeUndefined();
  });

  it("keeps output that arrives before the session's id is known", () => {
    const router = new OutputRouter();
    router.beginCreate();
    router.data("session-2", "prompt$ ");
    router.exit("session-2");
    const log: string[] = [];
    router.attach("session-2", sink(log));
    router.endCreate();
    expect(log).toEqual(["prompt$ ", "<exit>"]);
    // Without a pending creation nothing is kept.
    router.data("session-3", "lost");
    const other: string[] = [];
    router.attach("session-3", sink(other));
    expect(other).toEqual([]);
  });

  it("releases every waiting write when a terminal goes away", () => {
    const pending = new PendingWrites();
    let released = 0;
    const a = pending.wrap(() => released++);
    pending.wrap(() => released++);
    a();
    a();
    expect(released).toBe(1);
    pending.releaseAll();
    expect(released).toBe(2);
    expect(pending.size).toBe(0);
  });
});

describe("input ordering", () => {
  it("keeps one send in flight and joins keys typed meanwhile", async () => {
    const sent: string[] = [];
    let release: () => void = () => {};
    const q = new InputQueue((data) => {
      sent.push(data);
      return new Promise<void>((r) => (release = r));
    });
    q.push("l");
    q.push("s");
    q.push("\r");
    expect(sent).toEqual(["l"]);
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(["l", "s\r"]);
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(["l", "s\r"]);
  });

  it("goes on after a failed send", async () => {
    const sent: string[] = [];
    const errors: unknown[] = [];
    const q = new InputQueue(
      (d) => {
        sent.push(d);
        return d === "a" ? Promise.reject("Session session-1 not found") : Promise.resolve();
      },
      (e) => errors.push(e),
    );
    q.push("a");
    q.push("b");
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(["a", "b"]);
    expect(errors).toEqual(["Session session-1 not found"]);
  });
});
