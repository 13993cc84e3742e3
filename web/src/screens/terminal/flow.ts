// Routing between the host's terminal events and the emulators of this window, and the
// ordering of typed input.
//
// Flow control: the handler of "terminal:data" answers a promise that settles when the
// emulator has parsed the chunk (its write callback). The host counts a batch of events
// as delivered only then, so a flood fills at most the window's small in-flight budget
// and the shell is held back at its PTY instead of the page buffering without bound.
//
// Interrupts: what a flood has in flight to the page (up to the window's budget, two
// megabytes) can take the emulator seconds to parse on a busy machine, and the "^C" and
// the prompt come after it. The host drops what it has read and not handed over yet. So each terminal hands its emulator only a little at a time
// (OutputFeed) and, when the user interrupts the program, drops what is still queued,
// as the kernel drops what is still in the terminal's output buffer: once when the key
// is typed (which frees the host's budget at once), and again at "terminal:interrupt",
// which the host sends in order right after the output it had read before the key.

export interface OutputSink {
  // Writes a chunk; `done` runs once it has been consumed (or the sink is gone).
  write(data: string, done: () => void): void;
  // The program was interrupted: output written before and not shown yet may go.
  interrupted?(): void;
  exited(): void;
}

interface Early {
  chunks: string[];
  bytes: number;
  exited: boolean;
}

// Output for a session can reach the page before terminal_create_session has answered
// with its id; while a creation is pending such chunks wait here (bounded).
const EARLY_LIMIT = 4 * 1024 * 1024;

export class OutputRouter {
  #sinks = new Map<string, OutputSink>();
  #early = new Map<string, Early>();
  #creating = 0;

  data(sessionId: string, data: string): Promise<void> | undefined {
    const sink = this.#sinks.get(sessionId);
    if (sink) return new Promise<void>((resolve) => sink.write(data, resolve));
    if (this.#creating > 0) {
      const early = this.#earlyFor(sessionId);
      if (early.bytes + data.length <= EARLY_LIMIT) {
        early.chunks.push(data);
        early.bytes += data.length;
      }
    }
    return undefined;
  }

  interrupt(sessionId: string): void {
    this.#sinks.get(sessionId)?.interrupted?.();
  }

  exit(sessionId: string): void {
    const sink = this.#sinks.get(sessionId);
    if (sink) sink.exited();
    else if (this.#creating > 0) this.#earlyFor(sessionId).exited = true;
  }

  // Around every terminal_create_session call.
  beginCreate(): void {
    this.#creating++;
  }
  endCreate(): void {
    this.#creating = Math.max(0, this.#creating - 1);
    if (this.#creating === 0) this.#early.clear();
  }

  attach(sessionId: string, sink: OutputSink): void {
    this.#sinks.set(sessionId, sink);
    const early = this.#early.get(sessionId);
    if (!early) return;
    this.#early.delete(sessionId);
    for (const chunk of early.chunks) sink.write(chunk, () => {});
    if (early.exited) sink.exited();
  }

  detach(sessionId: string): void {
    this.#sinks.delete(sessionId);
  }

  has(sessionId: string): boolean {
    return this.#sinks.has(sessionId);
  }

  #earlyFor(sessionId: string): Early {
    let early = this.#early.get(sessionId);
    if (!early) {
      early = { chunks: [], bytes: 0, exited: false };
      this.#early.set(sessionId, early);
    }
    return early;
  }
}

// Typed input must reach the PTY in order. Each terminal_send_input runs as its own
// task on the host, so two calls in flight could swap; instead one call is in flight per
// session and keys typed meanwhile go together in the next one.
export class InputQueue {
  #pending = "";
  #inFlight = false;
  #closed = false;

  constructor(
    private readonly send: (data: string) => Promise<unknown>,
    private readonly onError: (error: unknown) => void = () => {},
  ) {}

  push(data: string): void {
    if (this.#closed || data === "") return;
    this.#pending += data;
    if (!this.#inFlight) this.#next();
  }

  close(): void {
    this.#closed = true;
    this.#pending = "";
  }

  #next(): void {
    if (this.#closed || this.#pending === "") {
      this.#inFlight = false;
      return;
    }
    const data = this.#pending;
    this.#pending = "";
    this.#inFlight = true;
    this.send(data).then(
      () => this.#next(),
      (error: unknown) => {
        this.onError(error);
        this.#next();
      },
    );
  }
}

// The keys that interrupt, quit or suspend the foreground program (Ctrl+C, Ctrl+\, Ctrl+Z).
const SIGNAL_KEYS = new Set(["\x03", "\x1c", "\x1a"]);

export function isSignalKey(data: string): boolean {
  return SIGNAL_KEYS.has(data);
}

// How much output an emulator is given before it has parsed what it has. The emulator
// calls a chunk's callback inside its parse loop, and the next chunk handed over there is
// parsed in the same loop, so one chunk at a time (events are at most 32 KiB) keeps it
// busy; anything more only lengthens what an interrupt cannot take back.
export const LOOKAHEAD_BYTES = 16 * 1024;

interface Chunk {
  data: string;
  done: () => void;
}

// Feeds one emulator: chunks wait here until the emulator has less than `lookahead` bytes
// unparsed. `done` of a chunk runs once it was parsed, dropped or the feed closed.
export class OutputFeed {
  #queue: Chunk[] = [];
  #queuedBytes = 0;
  #inEmulator = 0;
  #handedOver = new Set<() => void>();
  #closed = false;

  constructor(
    private readonly emulator: (data: string, parsed: () => void) => void,
    private readonly lookahead = LOOKAHEAD_BYTES,
  ) {}

  write(data: string, done: () => void): void {
    if (this.#closed) {
      done();
      return;
    }
    this.#queue.push({ data, done });
    this.#queuedBytes += data.length;
    this.#pump();
  }

  // The program was interrupted: output it wrote before that and that the emulator has not
  // been given is dropped (and acknowledged). Answers how much was dropped.
  discardQueued(): number {
    const dropped = this.#queue.splice(0);
    const bytes = this.#queuedBytes;
    this.#queuedBytes = 0;
    for (const chunk of dropped) chunk.done();
    return bytes;
  }

  // The emulator is going away: every chunk counts as consumed.
  close(): void {
    this.#closed = true;
    for (const release of Array.from(this.#handedOver)) release();
    this.discardQueued();
  }

  get queuedBytes(): number {
    return this.#queuedBytes;
  }

  get unparsedBytes(): number {
    return this.#inEmulator;
  }

  #pump(): void {
    while (!this.#closed && this.#queue.length > 0 && this.#inEmulator < this.lookahead) {
      const chunk = this.#queue.shift()!;
      this.#queuedBytes -= chunk.data.length;
      this.#inEmulator += chunk.data.length;
      const parsed = () => {
        if (!this.#handedOver.delete(parsed)) return;
        this.#inEmulator -= chunk.data.length;
        chunk.done();
        this.#pump();
      };
      this.#handedOver.add(parsed);
      this.emulator(chunk.data, parsed);
    }
  }
}

// Output after a quiet spell (a typed key's echo, a prompt) is drawn as soon as the
// emulator has parsed it instead of at the next animation frame: drawing is what takes
// longest in a keystroke's echo here, and done in the frame it pushes the frame back by
// as much. A steady stream is left to the emulator's frame-paced rendering (the quiet
// spell never comes), so this adds no renders: the one it does is the one the frame
// would have done.
export const QUIET_RENDER_GAP_MS = 16; // about a frame
export const QUIET_RENDER_MAX_BYTES = 4096;

export class QuietOutputRender {
  #lastParsed = Number.NEGATIVE_INFINITY;

  constructor(
    private readonly render: () => void,
    private readonly now: () => number = () => performance.now(),
  ) {}

  // A chunk of `bytes` has been parsed; `more`: whether the emulator has more to parse.
  parsed(bytes: number, more: boolean): void {
    const now = this.now();
    const quiet = now - this.#lastParsed >= QUIET_RENDER_GAP_MS;
    this.#lastParsed = now;
    if (quiet && !more && bytes <= QUIET_RENDER_MAX_BYTES) this.render();
  }
}

// While output waits to be parsed (a flood), the emulator draws only as often as keeps
// drawing to about a quarter of the page's time: after a frame that kept the page busy
// for `cost` ms, the next one is held until FLOOD_FRAME_FACTOR x `cost` have passed
// (at most FLOOD_FRAME_MAX_MS). The emulator parses only between frames, and where the
// page draws in software a frame of a screenful of text keeps it busy about 100 ms: a
// flood drawn in every frame was parsed a tenth of the time. Where drawing is cheap this
// holds nothing (a few ms x 3 is under a frame). Output that ends (the last chunk
// parsed, nothing waiting) is drawn in the next frame as before, so the end of a flood,
// the prompt after Ctrl+C and typing are never held.
//
// Output that reaches the page in pieces (the host's batches, each sent once the one
// before it was parsed) leaves the emulator without a backlog for a moment between two
// pieces, though the flood goes on. So when a held frame finds nothing waiting, it waits
// FLOOD_GAP_GRACE_MS more for the next piece before it is drawn: a flood from the shell
// is drawn as seldom as one written straight into the emulator, and the end of a flood
// shows that much later (well within a frame of software drawing).
export const FLOOD_FRAME_FACTOR = 3;
export const FLOOD_FRAME_MAX_MS = 500;
export const FLOOD_GAP_GRACE_MS = 20;

export interface FrameTimers {
  now(): number;
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const pageTimers: FrameTimers = {
  now: () => performance.now(),
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class FloodFrames {
  #lastDrawn = Number.NEGATIVE_INFINITY;
  #gap = 0; // how long after a drawing the next one waits during a flood
  #held: { start: number; end: number; count: number } | null = null;
  #timer: unknown = null;
  #due = 0; // when the timer releases what is held

  constructor(
    // Asks the emulator to draw rows start..end in its next frame.
    private readonly request: (start: number, end: number, count: number) => void,
    // Whether output waits to be parsed.
    private readonly backlog: () => boolean,
    private readonly timers: FrameTimers = pageTimers,
  ) {}

  // The emulator wants rows drawn (undefined: from the top, to the bottom).
  refresh(start: number | undefined, end: number | undefined, count: number): void {
    const from = start ?? 0;
    const to = end ?? count - 1;
    const wait = this.#gap - (this.timers.now() - this.#lastDrawn);
    if (this.#held === null && (wait <= 0 || !this.backlog())) {
      this.request(from, to, count);
      return;
    }
    this.#held = this.#held
      ? { start: Math.min(this.#held.start, from), end: Math.max(this.#held.end, to), count }
      : { start: from, end: to, count };
    if (this.#timer === null) this.#releaseIn(Math.max(0, wait));
  }

  // The emulator drew.
  drawn(): void {
    this.#lastDrawn = this.timers.now();
  }

  // The page runs its next task after the drawing (the frame's cost is known).
  settled(): void {
    const cost = this.timers.now() - this.#lastDrawn;
    this.#gap = Math.min(FLOOD_FRAME_MAX_MS, FLOOD_FRAME_FACTOR * cost);
  }

  // The emulator parsed a slice of its output: once nothing waits, what it holds is drawn
  // unless more output comes within the grace.
  parsed(): void {
    if (this.backlog() || this.#held === null) return;
    const now = this.timers.now();
    if (this.#timer !== null && this.#due <= now + FLOOD_GAP_GRACE_MS) return;
    if (this.#timer !== null) this.timers.clear(this.#timer);
    this.#releaseIn(FLOOD_GAP_GRACE_MS);
  }

  dispose(): void {
    if (this.#timer !== null) this.timers.clear(this.#timer);
    this.#timer = null;
    this.#held = null;
  }

  #releaseIn(ms: number): void {
    this.#due = this.timers.now() + ms;
    this.#timer = this.timers.set(() => this.#timerFired(), ms);
  }

  // The timer: what is held is drawn, unless the grace ended with output waiting again
  // before the flood's own time for the next frame.
  #timerFired(): void {
    this.#timer = null;
    const wait = this.#gap - (this.timers.now() - this.#lastDrawn);
    if (this.#held !== null && wait > 0 && this.backlog()) this.#releaseIn(wait);
    else this.#release();
  }

  #release(): void {
    if (this.#timer !== null) this.timers.clear(this.#timer);
    this.#timer = null;
    const held = this.#held;
    this.#held = null;
    if (held) this.request(held.start, held.end, held.count);
  }
}
