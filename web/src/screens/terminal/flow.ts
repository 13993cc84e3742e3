// Routing between the host's terminal events and the emulators of this window, and the
// ordering of typed input.
//
// Flow control: the handler of "terminal:data" answers a promise that settles when the
// emulator has parsed the chunk (its write callback). The host counts a batch of events
// as delivered only then, so a flood fills at most the window's small in-flight budget
// and the shell is held back at its PTY instead of the page buffering without bound.

export interface OutputSink {
  // Writes a chunk; `done` runs once it has been consumed (or the sink is gone).
  write(data: string, done: () => void): void;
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

// Keeps the write callbacks of one emulator so that disposing it releases them: a batch
// the host is waiting on must never stay unacknowledged because its terminal closed.
export class PendingWrites {
  #callbacks = new Map<() => void, () => void>();

  wrap(done: () => void): () => void {
    const once = () => {
      if (this.#callbacks.delete(once)) done();
    };
    this.#callbacks.set(once, done);
    return once;
  }

  releaseAll(): void {
    const all = Array.from(this.#callbacks.values());
    this.#callbacks.clear();
    for (const done of all) done();
  }

  get size(): number {
    return this.#callbacks.size;
  }
}
