// The dashboard's charts: what each one asks the store (one records_aggregate each), how its
// groups become labelled bars, and which changes make it ask again.
import { signal } from "@preact/signals";
import { errorText } from "../../host/ipc";
import { type Entity, fieldOf } from "./entities";
import type { AggregateArgs, AggregateGroup, StoreClient } from "./store-client";

export interface Series {
  // Keys as the store groups them ("won", "2027-03"), null for records without a value.
  keys: (string | null)[];
  labels: string[];
  values: number[];
}

export const NONE_LABEL = "(none)";
const capital = (s: string) => s[0]!.toUpperCase() + s.slice(1);

// Bars in the order of `order` (a choice field's options), each 0 when the store has no group
// for it; groups outside `order` follow in the store's order, the null group last.
export function orderedSeries(groups: readonly AggregateGroup[], order: readonly string[]): Series {
  const byKey = new Map(groups.map((g) => [g.key, g.value]));
  const keys: (string | null)[] = [...order];
  for (const g of groups) if (g.key !== null && !order.includes(g.key)) keys.push(g.key);
  if (byKey.has(null)) keys.push(null);
  return {
    keys,
    labels: keys.map((k) => (k === null ? NONE_LABEL : capital(k))),
    values: keys.map((k) => byKey.get(k) ?? 0),
  };
}

const MONTH = /^(\d{4})-(\d{2})/;

// One bar per month from the first month with a group to the last, months without one at 0.
// Groups without a month (no close date) are counted apart: they have no place on the axis.
export function monthSeries(groups: readonly AggregateGroup[]): Series & { undated: number } {
  let undated = 0;
  const byMonth = new Map<number, number>();
  for (const g of groups) {
    const m = g.key === null ? null : MONTH.exec(g.key);
    if (!m) {
      undated += g.value;
      continue;
    }
    const index = Number(m[1]) * 12 + Number(m[2]) - 1;
    byMonth.set(index, (byMonth.get(index) ?? 0) + g.value);
  }
  const months = [...byMonth.keys()];
  const series: Series & { undated: number } = { keys: [], labels: [], values: [], undated };
  if (months.length === 0) return series;
  const first = Math.min(...months);
  const last = Math.max(...months);
  for (let i = first; i <= last; i++) {
    const year = Math.floor(i / 12);
    const month = (i % 12) + 1;
    series.keys.push(`${year}-${String(month).padStart(2, "0")}`);
    series.labels.push(new Date(Date.UTC(year, month - 1, 1)).toLocaleDateString(undefined, { month: "short", year: "numeric", timeZone: "UTC" }));
    series.values.push(byMonth.get(i) ?? 0);
  }
  return series;
}

export interface ChartPlan {
  id: string;
  title: string;
  // What the bars measure, for the table's header and the text alternative.
  measure: string;
  entities: readonly Entity[];
  query: AggregateArgs;
  series: (groups: readonly AggregateGroup[]) => Series & { undated?: number };
}

const options = (entity: Entity, field: string) => fieldOf(entity, field)?.options ?? [];

export const CHARTS: readonly ChartPlan[] = [
  {
    id: "deals-amount-by-stage",
    title: "Deal amount by stage",
    measure: "Amount",
    entities: ["deals"],
    query: { entity: "deals", groupBy: "stage", measure: "sum", field: "amount" },
    series: (g) => orderedSeries(g, options("deals", "stage")),
  },
  {
    id: "deals-won-per-month",
    title: "Deals won per month",
    measure: "Deals won",
    entities: ["deals"],
    query: { entity: "deals", groupBy: "close_date", bucket: "month", where: { stage: "won" } },
    series: monthSeries,
  },
  {
    id: "contacts-by-status",
    title: "Contacts by status",
    measure: "Contacts",
    entities: ["contacts"],
    query: { entity: "contacts", groupBy: "status" },
    series: (g) => orderedSeries(g, options("contacts", "status")),
  },
];

// One chart's data: loaded by its one aggregate query, and loaded again when the store
// says its entity changed. Requests while a load runs fold into one more load after it.
export class ChartData {
  readonly series = signal<(Series & { undated?: number }) | null>(null);
  readonly error = signal<string | null>(null);
  private running: Promise<void> | null = null;
  private again = false;

  constructor(
    readonly plan: ChartPlan,
    private readonly store: StoreClient,
  ) {}

  load(): Promise<void> {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = (async () => {
      do {
        this.again = false;
        try {
          this.series.value = this.plan.series(await this.store.aggregate(this.plan.query));
          this.error.value = null;
        } catch (e) {
          this.error.value = errorText(e);
        }
      } while (this.again);
      this.running = null;
    })();
    return this.running;
  }

  follow(): () => void {
    return this.store.onChanged((change) => {
      if (this.plan.entities.includes(change.entity)) void this.load();
    });
  }
}
