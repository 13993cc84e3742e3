import { describe, expect, it } from "vitest";

import { FLOOD_FRAME_FACTOR, FLOOD_FRAME_MAX_MS, FLOOD_GAP_GRACE_MS, FloodFrames, InputQueue, isSignalKey, OutputFeed, OutputRouter, QUIET_RENDER_GAP_MS, QuietOutputRender, type OutputSink } from "./flow";
import { terminalKeyAction, zoomed, type KeyLike } from "./keys";
import { describeCommand, executeCommand, getCommand } from "../../bus/registry";
import { resultText, screenText, type BufferLike } from "./screen";
import { cwdFromOsc7, folderName, tabTitle, type TerminalTab } from "./state";

const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  key: k,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  metaKey: false,
  ...mods,
});

describe("terminal keys", () => {
  it("gives the shell every key but Ctrl+Shift chords, zoom and F6", () => {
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
      [key("F6"), "app"],
      [key("F6", { shiftKey: true }), "app"],
      [key("F5"), "shell"],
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

});

describe("output feed", () => {
  // An emulator that parses only when told, like xterm.js on a busy page.
  const emulator = () => {
    const written: string[] = [];
    const unparsed: (() => void)[] = [];
    return {
      written,
      write: (data: string, parsed: () => void) => {
        written.push(data);
        unparsed.push(parsed);
      },
      parseOne: () => unparsed.shift()?.(),
    };
  };
  const chunk = (n: number, c = "y") => c.repeat(n);

  it("gives the emulator only a little at a time and acknowledges each chunk once parsed", () => {
    const emu = emulator();
    const feed = new OutputFeed(emu.write, 64);
    const acked: number[] = [];
    for (let i = 0; i < 10; i++) feed.write(chunk(32, String(i)), () => acked.push(i));
    // A megabyte of flood in flight to the page used to go straight into the emulator.
    expect(emu.written.length).toBe(2);
    expect(feed.unparsedBytes).toBe(64);
    expect(feed.queuedBytes).toBe(8 * 32);
    emu.parseOne();
    expect(acked).toEqual([0]);
    expect(emu.written.length).toBe(3);
    for (let i = 0; i < 9; i++) emu.parseOne();
    expect(acked).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
    expect(emu.written.join("")).toBe(Array.from({ length: 10 }, (_, i) => chunk(32, String(i))).join(""));
  });

  it("drops the queued flood on an interrupt so the prompt after it comes next", () => {
    const emu = emulator();
    const feed = new OutputFeed(emu.write, 64);
    let acked = 0;
    for (let i = 0; i < 100; i++) feed.write(chunk(32), () => acked++);
    expect(feed.discardQueued()).toBe(98 * 32);
    // Dropped chunks count as consumed, so the host's budget frees at once.
    expect(acked).toBe(98);
    feed.write("^C\r\n$ ", () => acked++);
    emu.parseOne();
    emu.parseOne();
    expect(emu.written.at(-1)).toBe("^C\r\n$ ");
    emu.parseOne();
    expect(acked).toBe(101);
    expect(feed.queuedBytes + feed.unparsedBytes).toBe(0);
  });

  it("stays in order when the emulator parses during the write call, and releases all on close", () => {
    const written: string[] = [];
    const sync = new OutputFeed((data, parsed) => {
      written.push(data);
      parsed();
    }, 4);
    for (const c of ["ab", "cd", "ef"]) sync.write(c, () => {});
    expect(written).toEqual(["ab", "cd", "ef"]);

    const emu = emulator();
    const feed = new OutputFeed(emu.write, 4);
    let released = 0;
    for (let i = 0; i < 5; i++) feed.write("abcd", () => released++);
    feed.close();
    expect(released).toBe(5);
    emu.parseOne(); // a late callback from the disposed emulator counts nothing twice
    feed.write("late", () => released++);
    expect(released).toBe(6);
    expect(emu.written.length).toBe(1);
  });

  it("draws output at once only after a quiet spell, when it is small and nothing follows it", () => {
    // [ms since the previous parse, bytes, more to parse, drawn at once]
    const cases: [number, number, boolean, boolean][] = [
      [1000, 1, false, true], // a typed key's echo
      [QUIET_RENDER_GAP_MS, 120, false, true], // a prompt a frame after the last output
      [QUIET_RENDER_GAP_MS - 1, 1, false, false], // output still streaming: the frame draws it
      [1000, 4096, false, true],
      [1000, 4097, false, false], // a screenful or more: the frame draws it
      [1000, 1, true, false], // more output is queued behind it
    ];
    for (const [gap, bytes, more, want] of cases) {
      let now = 0;
      let drawn = 0;
      const quiet = new QuietOutputRender(() => drawn++, () => now);
      quiet.parsed(10, false);
      drawn = 0;
      now += gap;
      quiet.parsed(bytes, more);
      expect(drawn, JSON.stringify({ gap, bytes, more })).toBe(want ? 1 : 0);
    }

    // A flood of chunks 1 ms apart is drawn by frames alone, and so is the chunk that
    // ends it; the first output after a quiet spell again at once.
    let now = 0;
    let drawn = 0;
    const quiet = new QuietOutputRender(() => drawn++, () => now);
    quiet.parsed(1, false);
    for (let i = 0; i < 100; i++) {
      now += 1;
      quiet.parsed(32768, i < 99);
    }
    now += 1;
    quiet.parsed(20, false);
    expect(drawn).toBe(1);
    now += 500;
    quiet.parsed(1, false);
    expect(drawn).toBe(2);
  });

  it("holds a flood's frames by what a frame costs, and draws its end, or output without a backlog, in the next frame", () => {
    let now = 0;
    const timers: { at: number; fn: () => void }[] = [];
    const clock = {
      now: () => now,
      set: (fn: () => void, ms: number) => {
        const t = { at: now + ms, fn };
        timers.push(t);
        return t;
      },
      clear: (t: unknown) => {
        const i = timers.indexOf(t as { at: number; fn: () => void });
        if (i >= 0) timers.splice(i, 1);
      },
    };
    const advance = (ms: number) => {
      now += ms;
      for (const t of timers.filter((x) => x.at <= now)) {
        clock.clear(t);
        t.fn();
      }
    };
    const requests: string[] = [];
    let backlog = true;
    const frames = new FloodFrames((s, e) => requests.push(`${s}-${e}`), () => backlog, clock);
    const draw = (cost: number) => {
      frames.drawn();
      advance(cost);
      frames.settled();
    };
    // Nothing drawn yet: the first request of a flood goes to the next frame.
    frames.refresh(3, 5, 24);
    expect(requests).toEqual(["3-5"]);

    // [what the last frame cost, when the held rows are drawn after it]
    const cases: [number, number][] = [
      [100, 100 * FLOOD_FRAME_FACTOR], // software drawing: a flood gets most of the time
      [400, FLOOD_FRAME_MAX_MS],
    ];
    for (const [cost, drawnAt] of cases) {
      const before = requests.length;
      const start = now;
      draw(cost);
      // Rows asked for meanwhile are held and merged, then drawn once.
      for (let t = cost; t < drawnAt - 10; t += 10) {
        frames.refresh(t % 20 === 0 ? 0 : 10, 23, 24);
        frames.parsed();
        advance(10);
      }
      expect(requests.length, `cost ${cost}`).toBe(before);
      advance(start + drawnAt - now);
      expect(requests.slice(before), `cost ${cost}`).toEqual(["0-23"]);
    }

    // Cheap frames hold nothing: 3 x 2 ms is less than a frame.
    draw(2);
    advance(14);
    frames.refresh(undefined, undefined, 24);
    expect(requests.at(-1)).toBe("0-23");
    expect(requests.length).toBe(4);

    // Output that pauses between two pieces of a flood (the host's batches) does not end
    // it: the next piece, within the grace, keeps the frame held until its own time.
    draw(100);
    frames.refresh(20, 21, 24);
    backlog = false;
    frames.parsed();
    advance(FLOOD_GAP_GRACE_MS - 5);
    backlog = true;
    advance(5);
    expect(requests.length).toBe(4);
    // (the frame's time counts from its start, 100 ms ago)
    advance(100 * FLOOD_FRAME_FACTOR - 100 - FLOOD_GAP_GRACE_MS - 1);
    expect(requests.length).toBe(4);
    advance(1);
    expect(requests.at(-1)).toBe("20-21");

    // The flood ends: what is held goes to the next frame once nothing came for the grace.
    draw(100);
    frames.refresh(20, 22, 24);
    expect(requests.length).toBe(5);
    backlog = false;
    frames.parsed();
    advance(FLOOD_GAP_GRACE_MS - 1);
    expect(requests.length).toBe(5);
    advance(1);
    expect(requests.at(-1)).toBe("20-22");
    expect(timers).toEqual([]);
    // Without a backlog (an echo, a prompt, a program's screen update) nothing is held.
    draw(100);
    frames.refresh(7, 7, 24);
    expect(requests.at(-1)).toBe("7-7");
    // Held rows of a closed view are let go.
    backlog = true;
    frames.refresh(1, 1, 24);
    frames.dispose();
    advance(FLOOD_FRAME_MAX_MS);
    expect(requests.at(-1)).toBe("7-7");
    expect(timers).toEqual([]);
  });

  it("knows the keys that signal the foreground program", () => {
    expect(["\x03", "\x1c", "\x1a"].every(isSignalKey)).toBe(true);
    expect(["c", "\x04", "\x03\x03", "\x1b[A"].some(isSignalKey)).toBe(false);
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

describe("tab titles", () => {
  it("shows the user's name, else the program's title, else the directory's name, else the session's", () => {
    const tab = (t: Partial<TerminalTab>): TerminalTab => ({ sessionId: "session-0", name: "shell-1", exited: false, ...t });
    const cases: [Partial<TerminalTab>, string][] = [
      [{}, "shell-1"],
      [{ cwd: "/home/ana/src/" }, "src"],
      [{ cwd: "/" }, "/"],
      [{ cwd: "/home/ana", programTitle: "vim notes.md" }, "vim notes.md"],
      [{ cwd: "/home/ana", programTitle: "" }, "ana"],
      [{ name: "builds", renamed: true, programTitle: "make", cwd: "/tmp" }, "builds"],
    ];
    for (const [t, want] of cases) expect(tabTitle(tab(t)), JSON.stringify(t)).toBe(want);
    expect(folderName("relative/dir")).toBe("dir");
  });

  it("reads the directory of an OSC 7 report", () => {
    expect(cwdFromOsc7("file://host/home/ana/my%20notes")).toBe("/home/ana/my notes");
    expect(cwdFromOsc7("file:///tmp")).toBe("/tmp");
    expect(cwdFromOsc7("file://host/bad%E0%A4")).toBeNull();
    expect(cwdFromOsc7("/tmp")).toBeNull();
    expect(cwdFromOsc7("http://host/tmp")).toBeNull();
  });
});

describe("terminal:read_screen", () => {
  // A buffer as xterm.js exposes it: 6 lines, a 3-row view.
  const buffer = (rows: string[], view: { viewportY: number; baseY: number; cursorX: number; cursorY: number }): BufferLike => ({
    ...view,
    getLine: (y) => (y < rows.length ? { translateToString: (trim) => (trim ? rows[y]!.replace(/ +$/, "") : rows[y]!) } : undefined),
  });
  const lines = ["old 1", "old 2", "$ ls   ", "a.txt  b.txt", "", "   "];

  it("answers the visible rows without trailing spaces or blank rows, and the cursor from the top row", () => {
    // At the bottom: rows 3-5 shown; the blank rows after b.txt are left out.
    expect(screenText(buffer(lines, { viewportY: 3, baseY: 3, cursorX: 2, cursorY: 1 }), 3)).toEqual({
      lines: ["a.txt  b.txt"],
      cursor: { row: 1, col: 2 },
    });
    // Scrolled back two rows: the cursor (on the bottom page) is below the view.
    expect(screenText(buffer(lines, { viewportY: 1, baseY: 3, cursorX: 0, cursorY: 2 }), 3)).toEqual({
      lines: ["old 2", "$ ls", "a.txt  b.txt"],
      cursor: { row: 4, col: 0 },
    });
    // A blank screen: no lines at all.
    expect(screenText(buffer(["", ""], { viewportY: 0, baseY: 0, cursorX: 0, cursorY: 0 }), 2).lines).toEqual([]);
  });

  it("answers 404 for a session this window does not have", async () => {
    await import("./register");
    await expect(executeCommand("terminal:read_screen", { session_id: "session-9" })).rejects.toMatchObject({
      status: 404,
      message: "Session session-9 not found",
    });
    expect(describeCommand(getCommand("terminal:read_screen")!).tier).toBe(0);
  });
});

describe("find in the scroll-back", () => {
  it("counts matches as N of M", () => {
    expect(resultText(null)).toBe("");
    expect(resultText({ index: -1, count: 0 })).toBe("No results");
    expect(resultText({ index: 2, count: 12 })).toBe("3 of 12");
    expect(resultText({ index: -1, count: 1000 })).toBe("1000+ matches");
  });
});
