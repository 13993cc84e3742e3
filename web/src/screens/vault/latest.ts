// Quick open's query runner: a query goes out at once (keys that arrive in one task make
// one query), and never later than the next frame. One query is in flight at a time: keys typed while it
// runs make one query when it answers, so a fast typist never queues a query per key in
// front of the last one. Enter sends at once even then, and an answer is shown only when
// no answer to a later query has been shown already, so a slow answer for "mt" never
// replaces the results for "mtg".

// Calls `run` soon (at the latest on the next frame); answers a function that cancels it.
export type Schedule = (run: () => void) => () => void;

// After the current task: the keys of one input event make one query, and the query
// leaves before the frame that shows the typed text.
export const afterTask: Schedule = (run) => {
  let live = true;
  queueMicrotask(() => live && run());
  return () => {
    live = false;
  };
};

export class LatestAnswer<R> {
  #latest: string | null = null;
  #sent = 0; // sequence number of the last query sent
  #shown = 0; // sequence number of the last answer shown
  #cancel: (() => void) | null = null;
  #inFlight = 0;
  #waiting = false; // text changed while a query was in flight
  #disposed = false;

  constructor(
    private readonly run: (query: string) => Promise<R>,
    private readonly deliver: (query: string, result: R) => void,
    private readonly fail: (query: string, error: unknown) => void,
    private readonly schedule: Schedule = afterTask,
  ) {}

  set(query: string): void {
    if (this.#disposed) return;
    this.#latest = query;
    if (this.#cancel) return; // the frame already queued sends the newest text
    this.#cancel = this.schedule(() => {
      this.#cancel = null;
      if (this.#inFlight > 0) this.#waiting = true;
      else this.#send();
    });
  }

  // Sends the current query now (Enter in the field), whatever is in flight.
  flush(): void {
    if (!this.#cancel && !this.#waiting) return;
    this.#cancel?.();
    this.#cancel = null;
    this.#waiting = false;
    this.#send();
  }

  // True while the newest query has no answer on screen yet.
  get busy(): boolean {
    return this.#cancel !== null || this.#waiting || this.#shown < this.#sent;
  }

  dispose(): void {
    this.#disposed = true;
    this.#cancel?.();
    this.#cancel = null;
  }

  #send(): void {
    const query = this.#latest;
    if (query === null || this.#disposed) return;
    const seq = ++this.#sent;
    this.#inFlight++;
    const fresh = () => !this.#disposed && seq > this.#shown;
    const settle = () => {
      this.#inFlight--;
      if (this.#waiting && this.#inFlight === 0 && !this.#disposed) {
        this.#waiting = false;
        this.#send();
      }
    };
    this.run(query).then(
      (result) => {
        if (fresh()) {
          this.#shown = seq;
          this.deliver(query, result);
        }
        settle();
      },
      (error: unknown) => {
        if (fresh()) {
          this.#shown = seq;
          this.fail(query, error);
        }
        settle();
      },
    );
  }
}

// Splits `text` into runs marked or not by `positions` (UTF-16 offsets into `text` plus
// `offset`), for drawing the matched characters of a quick-open row.
export function markRuns(text: string, positions: readonly number[], offset = 0): { text: string; mark: boolean }[] {
  const marked = new Set(positions.map((p) => p - offset).filter((p) => p >= 0 && p < text.length));
  const runs: { text: string; mark: boolean }[] = [];
  for (let i = 0; i < text.length; i++) {
    const mark = marked.has(i);
    const last = runs[runs.length - 1];
    if (last && last.mark === mark) last.text += text[i];
    else runs.push({ text: text[i]!, mark });
  }
  return runs;
}
