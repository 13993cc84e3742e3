// A table's rows as a window onto the native store: pages of PAGE_SIZE rows fetched by
// offset/limit when the table shows them, kept in a small cache, with the matching count
// (`total`) giving the scroll height. Opening, sorting, filtering and scrolling cost one or
// two page queries whatever the table's size.
//
// One pager per query (entity + sort + filters + text). A new query makes a new pager and
// the old one is dropped: its answers that arrive late are ignored, and a quick-filter
// query that is overtaken while it waits out the typing pause is never sent.
import type { Commands, RecordLabels, RecordSortKey } from "../../host/commands";
import type { RecordRow } from "../../store/db";
import type { Entity } from "./entities";

export const PAGE_SIZE = 100;
// Pages kept per pager (the least recently used go first): ten screens of rows.
export const MAX_PAGES = 60;
// Quiet time after a keystroke in the quick filter before its query is sent.
export const TYPING_PAUSE_MS = 60;

export interface RecordQuery {
  sort?: RecordSortKey[];
  filters?: Record<string, string>;
  text?: string;
}

export type RecordsQueryResult = Commands["records_query"]["result"];

export type FetchPage = (entity: Entity, query: RecordQuery, offset: number, limit: number) => Promise<RecordsQueryResult>;

export function queryKey(entity: Entity, q: RecordQuery): string {
  return JSON.stringify([entity, q.sort ?? [], Object.entries(q.filters ?? {}).sort(), q.text ?? ""]);
}

interface Page {
  rows: RecordRow[];
  // The pager's generation when the page was fetched; older pages are shown until their
  // fresh copy arrives, then replaced.
  gen: number;
}

let seqCounter = 0;

export class RecordPager {
  readonly entity: Entity;
  readonly query: RecordQuery;
  readonly key: string;
  // Increases with every pager made: a late answer carries its pager's number and is
  // kept only while that pager is the current one.
  readonly seq: number;
  total: number | null = null;
  // Set when a query failed; cleared by the next success.
  error: string | null = null;
  private pages = new Map<number, Page>();
  private inflight = new Map<number, Promise<void>>();
  private gen = 0;
  private discarded = false;
  private readonly started: Promise<void>;

  constructor(
    entity: Entity,
    query: RecordQuery,
    private readonly fetch: FetchPage,
    private readonly onChange: (p: RecordPager) => void,
    private readonly onLabels: (labels: RecordLabels) => void,
    pauseMs = 0,
    // Sent only after this settles: the queries of the pager this one replaces while the
    // person types, so that at most one query for older text runs in the store.
    after: Promise<unknown> = Promise.resolve(),
  ) {
    this.entity = entity;
    this.query = query;
    this.key = queryKey(entity, query);
    this.seq = ++seqCounter;
    const pause = pauseMs > 0 ? new Promise<void>((resolve) => setTimeout(resolve, pauseMs)) : Promise.resolve();
    this.started = Promise.all([pause, after.catch(() => {})]).then(() => undefined);
  }

  get current(): boolean {
    return !this.discarded;
  }

  discard(): void {
    this.discarded = true;
  }

  // Settles when the queries this pager has sent have answered (or failed).
  settled(): Promise<void> {
    return Promise.allSettled([...this.inflight.values()]).then(() => undefined);
  }

  // The row at `index`, or undefined while its page has not arrived.
  rowAt(index: number): RecordRow | undefined {
    const p = this.pages.get(Math.floor(index / PAGE_SIZE));
    if (!p) return undefined;
    // Touch: the most recently used pages stay.
    this.pages.delete(Math.floor(index / PAGE_SIZE));
    this.pages.set(Math.floor(index / PAGE_SIZE), p);
    return p.rows[index % PAGE_SIZE];
  }

  // Loads the pages that hold rows first..last (inclusive) that are missing or stale.
  ensure(first: number, last: number): Promise<void> {
    // After a failure nothing is fetched again until retry(): a render loop must not
    // turn a broken query into a stream of them.
    if (this.discarded || this.error !== null) return Promise.resolve();
    const lo = Math.max(0, Math.floor(first / PAGE_SIZE));
    let hi = Math.floor(Math.max(first, last) / PAGE_SIZE);
    if (this.total !== null) hi = Math.min(hi, Math.max(0, Math.ceil(this.total / PAGE_SIZE) - 1));
    const waits: Promise<void>[] = [];
    for (let n = lo; n <= hi; n++) {
      const p = this.pages.get(n);
      if (p && p.gen === this.gen) continue;
      waits.push(this.load(n));
    }
    return Promise.all(waits).then(() => undefined);
  }

  // The first page and the count: what a bus command needs to answer `row_count`.
  async ready(): Promise<number> {
    await this.ensure(0, 0);
    if (this.error !== null) throw new Error(this.error);
    return this.total ?? 0;
  }

  // The store changed: pages already shown stay until their fresh copies arrive.
  refresh(): void {
    this.gen += 1;
    this.onChange(this);
  }

  retry(): void {
    this.error = null;
    this.refresh();
  }

  // Ids of rows first..last, fetching the pages needed (a range selection).
  async idsBetween(first: number, last: number): Promise<string[]> {
    await this.ensure(first, last);
    const ids: string[] = [];
    for (let i = first; i <= last; i++) {
      const r = this.rowAt(i);
      if (r) ids.push(r.id);
    }
    return ids;
  }

  private load(n: number): Promise<void> {
    const running = this.inflight.get(n);
    if (running) return running;
    const gen = this.gen;
    const job = this.started
      .then(() => {
        if (this.discarded) return;
        return this.fetch(this.entity, this.query, n * PAGE_SIZE, PAGE_SIZE).then(
          (res) => {
            if (this.discarded) return;
            this.onLabels(res.labels ?? {});
            this.total = res.total;
            this.error = null;
            this.pages.set(n, { rows: res.rows, gen });
            while (this.pages.size > MAX_PAGES) {
              const oldest = this.pages.keys().next().value as number;
              this.pages.delete(oldest);
            }
            this.onChange(this);
          },
          (e: unknown) => {
            if (this.discarded) return;
            this.error = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
            this.onChange(this);
          },
        );
      })
      .finally(() => {
        if (this.inflight.get(n) === job) this.inflight.delete(n);
        // A refresh while this page was in flight: fetch it again for the new generation.
      });
    this.inflight.set(n, job);
    return job;
  }
}
