// Quick open and content search: which mode a query runs in (the native search decides
// the same way), and a runner that keeps one search in flight with the latest query
// winning.

export type QueryMode = { mode: "name"; text: string } | { mode: "content"; pattern: string };

export function queryMode(query: string): QueryMode {
  const q = query.trim();
  if (q.startsWith("?")) {
    const pattern = q.slice(1).trim();
    return pattern ? { mode: "content", pattern } : { mode: "name", text: query };
  }
  if (q.length >= 2 && ((q.startsWith('"') && q.endsWith('"')) || (q.startsWith("'") && q.endsWith("'")))) {
    const pattern = q.slice(1, -1);
    return pattern ? { mode: "content", pattern } : { mode: "name", text: query };
  }
  return { mode: "name", text: query };
}

export interface SearchHit {
  name: string;
  relativePath: string;
  fullPath: string;
  lineNumber?: number;
  snippet?: string;
  isContentMatch?: boolean;
}

type Timer = ReturnType<typeof setTimeout>;

// Debounces queries, runs at most one search at a time and hands out only the answer to
// the newest query: a slow search for "no" never overwrites the results for "notes".
export class LatestSearch<R> {
  #latest: string | null = null;
  #timer: Timer | null = null;
  #inFlight = false;
  #queued = false;
  #disposed = false;

  constructor(
    private readonly run: (query: string) => Promise<R>,
    private readonly deliver: (query: string, result: R) => void,
    private readonly fail: (query: string, error: unknown) => void,
    private readonly debounceMs = 80,
  ) {}

  set(query: string): void {
    if (this.#disposed) return;
    this.#latest = query;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#start();
    }, this.debounceMs);
  }

  // Runs the current query now, skipping the debounce (Enter in the field).
  flush(): void {
    if (this.#timer !== null) {
      clearTimeout(this.#timer);
      this.#timer = null;
      this.#start();
    }
  }

  get busy(): boolean {
    return this.#inFlight || this.#timer !== null;
  }

  dispose(): void {
    this.#disposed = true;
    if (this.#timer !== null) clearTimeout(this.#timer);
  }

  #start(): void {
    if (this.#inFlight) {
      this.#queued = true;
      return;
    }
    const query = this.#latest;
    if (query === null) return;
    this.#inFlight = true;
    this.#queued = false;
    const settle = () => {
      this.#inFlight = false;
      if (this.#queued && !this.#disposed) this.#start();
    };
    this.run(query).then(
      (result) => {
        if (!this.#disposed && query === this.#latest && this.#timer === null) this.deliver(query, result);
        settle();
      },
      (error: unknown) => {
        if (!this.#disposed && query === this.#latest && this.#timer === null) this.fail(query, error);
        settle();
      },
    );
  }
}
