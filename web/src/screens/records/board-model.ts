// The deals board's data: the deals as cards, grouped into one column per stage with the
// column's total amount, and a stage change that shows at once and is saved through the
// store (undone on the card when the store refuses it).
import { signal } from "@preact/signals";
import { errorText } from "../../host/ipc";
import { fieldOf } from "./entities";
import type { QueryResult, StoreClient, StoredRecord } from "./store-client";

// The stages in pipeline order, as the deals' stage field lists them.
export const STAGES: readonly string[] = fieldOf("deals", "stage")?.options ?? [];

export interface DealCard {
  id: string;
  title: string;
  stage: string;
  amount: number | null;
  companyId: string | null;
  // The company's label, "" without one.
  company: string;
}

export interface BoardColumn {
  stage: string;
  cards: DealCard[];
  // The sum of the cards' amounts (deals without an amount count 0), to the cent.
  total: number;
}

const text = (v: unknown) => (typeof v === "string" ? v : v === null || v === undefined ? "" : String(v));

export function toCard(row: StoredRecord, labels: QueryResult["labels"]): DealCard {
  const companyId = typeof row.company_id === "string" && row.company_id !== "" ? row.company_id : null;
  return {
    id: row.id,
    title: text(row.title) || "(untitled deal)",
    stage: text(row.stage),
    amount: typeof row.amount === "number" && Number.isFinite(row.amount) ? row.amount : null,
    companyId,
    company: companyId ? (labels.companies?.[companyId] ?? "") : "",
  };
}

// Sums in cents so that many amounts with cents add up without binary drift.
export function totalOf(cards: readonly DealCard[]): number {
  return cards.reduce((sum, c) => sum + Math.round((c.amount ?? 0) * 100), 0) / 100;
}

// One column per stage in `stages` order, cards in the order given. Cards whose stage is not
// a known one are answered apart (`other`) rather than dropped silently.
export function groupByStage(cards: readonly DealCard[], stages: readonly string[] = STAGES): { columns: BoardColumn[]; other: DealCard[] } {
  const byStage = new Map<string, DealCard[]>(stages.map((s) => [s, []]));
  const other: DealCard[] = [];
  for (const c of cards) (byStage.get(c.stage) ?? other).push(c);
  return { columns: stages.map((stage) => ({ stage, cards: byStage.get(stage)!, total: totalOf(byStage.get(stage)!) })), other };
}

export const stageLabel = (stage: string) => (stage ? stage[0]!.toUpperCase() + stage.slice(1) : "(no stage)");

// Whole amounts without cents, others with both digits ("1,200.50", not "1,200.5").
export function formatAmount(v: number | null): string {
  if (v === null) return "—";
  const cents = Number.isInteger(v) ? 0 : 2;
  return v.toLocaleString(undefined, { minimumFractionDigits: cents, maximumFractionDigits: cents });
}

// The deals in the order the board shows them inside a column.
export const BOARD_SORT = [{ field: "title" }, { field: "id" }];

// A board is for the deals someone works through; past this many it shows the first ones
// and says how many there are (`total`), rather than laying out a card for each of 10^5.
export const MAX_CARDS = 5000;

// The board's state over a store client: the cards as loaded, with the stage changes still
// being saved laid over them, so a reload that lands mid-save does not move a card back.
export class BoardModel {
  readonly loaded = signal<DealCard[] | null>(null);
  readonly pending = signal<ReadonlyMap<string, string>>(new Map());
  readonly error = signal<string | null>(null);
  readonly total = signal(0);
  private loads = 0;

  constructor(private readonly store: StoreClient) {}

  // The cards as shown: loaded, with the pending stage changes applied.
  cards(): DealCard[] {
    const loaded = this.loaded.value ?? [];
    const pending = this.pending.value;
    if (pending.size === 0) return loaded;
    return loaded.map((c) => (pending.has(c.id) ? { ...c, stage: pending.get(c.id)! } : c));
  }

  columns(stages: readonly string[] = STAGES) {
    return groupByStage(this.cards(), stages);
  }

  // Loads every deal; of loads that overlap only the newest one's answer is kept.
  async load(): Promise<void> {
    const n = ++this.loads;
    try {
      const result = await this.store.queryAll({ entity: "deals", sort: BOARD_SORT }, MAX_CARDS);
      if (n !== this.loads) return;
      this.loaded.value = result.rows.map((r) => toCard(r, result.labels));
      this.total.value = result.total;
      this.error.value = null;
    } catch (e) {
      if (n === this.loads) this.error.value = errorText(e);
    }
  }

  // Moves a deal to `stage` and saves it. Resolves with the saved card; rejects with the
  // store's error text after putting the card back where it was.
  async move(id: string, stage: string): Promise<DealCard> {
    const card = this.cards().find((c) => c.id === id);
    if (!card) throw new Error(`No deal ${id} on the board`);
    if (!STAGES.includes(stage)) throw new Error(`Unknown stage '${stage}'; the stages are ${STAGES.join(", ")}`);
    if (card.stage === stage) return card;
    this.setPending(id, stage);
    try {
      const saved = await this.store.save("deals", id, { stage });
      const savedStage = typeof saved?.stage === "string" ? saved.stage : stage;
      this.loaded.value = (this.loaded.value ?? []).map((c) => (c.id === id ? { ...c, stage: savedStage } : c));
      return { ...card, stage: savedStage };
    } catch (e) {
      throw errorText(e);
    } finally {
      this.setPending(id, null);
    }
  }

  private setPending(id: string, stage: string | null) {
    const next = new Map(this.pending.value);
    if (stage === null) next.delete(id);
    else next.set(id, stage);
    this.pending.value = next;
  }

  // Reloads when deals change, or companies (their labels show on the cards).
  follow(): () => void {
    return this.store.onChanged((change) => {
      if (change.entity === "deals" || change.entity === "companies") void this.load();
    });
  }
}
