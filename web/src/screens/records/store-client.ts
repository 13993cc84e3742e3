// The calls the deals board and the dashboard make to the native record store: the deals
// (records_query, paged), counts and sums (records_aggregate), a stage change
// (records_save) and the store's change notice ("records:changed"). They go through an
// invoke and a listen function given to `storeClient`, the host's in the app and fakes in
// the tests, so these screens follow the native store's commands only.
import { invoke as hostInvoke, listen as hostListen } from "../../host/ipc";
import type { Entity } from "./entities";

export type StoredRecord = Record<string, unknown> & { id: string };

export interface QueryArgs {
  entity: Entity;
  sort?: { field: string; desc?: boolean }[];
  filters?: Record<string, string>;
  text?: string;
  offset?: number;
  limit?: number;
}

export interface QueryResult {
  rows: StoredRecord[];
  total: number;
  // entity -> record id -> display label, for every lookup the rows refer to.
  labels: Partial<Record<Entity, Record<string, string>>>;
}

export interface AggregateArgs {
  entity: Entity;
  groupBy: string;
  bucket?: "month";
  measure?: "count" | "sum";
  field?: string;
  where?: Record<string, string | number | null>;
}

export interface AggregateGroup {
  key: string | null;
  value: number;
}

export interface RecordsChanged {
  entity: Entity;
  // Empty after bulk writes (imports): listeners reload what they show.
  ids: string[];
}

export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
export type Listen = (event: string, handler: (payload: unknown) => void) => () => void;

// The store answers at most this many rows a call.
export const PAGE_LIMIT = 1000;

export interface StoreClient {
  query(args: QueryArgs): Promise<QueryResult>;
  // The rows matching `args`, page after page up to `max` rows; labels merged. `total`
  // counts every matching row, so total > rows.length says some were left out.
  queryAll(args: Omit<QueryArgs, "offset" | "limit">, max?: number): Promise<QueryResult>;
  // The record, or null when there is none with that id.
  get(entity: Entity, id: string): Promise<StoredRecord | null>;
  aggregate(args: AggregateArgs): Promise<AggregateGroup[]>;
  save(entity: Entity, id: string | null, values: Record<string, unknown>): Promise<StoredRecord>;
  onChanged(handler: (change: RecordsChanged) => void): () => void;
}

export function storeClient(invoke: Invoke, listen: Listen): StoreClient {
  const query = async (args: QueryArgs) => (await invoke("records_query", { ...args })) as QueryResult;
  return {
    query,
    async queryAll(args, max = Number.POSITIVE_INFINITY) {
      const rows: StoredRecord[] = [];
      const labels: QueryResult["labels"] = {};
      let total: number;
      // The total can change between pages (another window writes); stop at a short page.
      for (;;) {
        const page = await query({ ...args, offset: rows.length, limit: Math.min(PAGE_LIMIT, max - rows.length) });
        rows.push(...page.rows);
        total = page.total;
        for (const [entity, byId] of Object.entries(page.labels ?? {}) as [Entity, Record<string, string>][]) {
          labels[entity] = { ...labels[entity], ...byId };
        }
        if (page.rows.length < PAGE_LIMIT || rows.length >= total || rows.length >= max) break;
      }
      return { rows, total, labels };
    },
    async get(entity, id) {
      const result = (await invoke("records_get", { entity, id })) as { record: StoredRecord | null } | null;
      return result?.record ?? null;
    },
    async aggregate(args) {
      const result = (await invoke("records_aggregate", { ...args })) as { groups: AggregateGroup[] };
      return result.groups;
    },
    async save(entity, id, values) {
      return (await invoke("records_save", { entity, id, values })) as StoredRecord;
    },
    onChanged(handler) {
      return listen("records:changed", (p) => handler(p as RecordsChanged));
    },
  };
}

// The host's commands and events.
export const hostStore: StoreClient = storeClient(
  (cmd, args) => (hostInvoke as unknown as Invoke)(cmd, args),
  (event, handler) => (hostListen as unknown as Listen)(event, handler),
);
