// The one move of records from the old browser store (IndexedDB) into the native store.
// Each table is read in chunks by key and handed to `insert` (records_bulk_insert, which
// keeps ids and timestamps and replaces what it already has, so a move interrupted half way
// is simply done again at the next start). Only when every table has moved are the old
// tables emptied and the flag set; a failure leaves both as they were.
import { type RecordRow, db } from "../../store/db";
import { KEYS, getString, setString } from "../../store/keys";
import { ENTITIES, type Entity } from "./entities";

// Records that others point at first: a company before the contacts and deals that name it.
const ORDER: readonly Entity[] = ["companies", "contacts", "deals"];

export const MOVE_CHUNK = 2000;

export type BulkInsert = (entity: Entity, rows: RecordRow[]) => Promise<unknown>;

export function recordsMoved(): boolean {
  return getString(KEYS.recordsMoved) === "1";
}

// Answers how many records were moved (0 when the move was done before or there was
// nothing to move).
export async function moveOldRecords(insert: BulkInsert): Promise<number> {
  if (recordsMoved()) return 0;
  const store = db();
  let moved = 0;
  for (const entity of ORDER) {
    const table = store.table<RecordRow, string>(entity);
    let last: string | null = null;
    for (;;) {
      const part: RecordRow[] = await (last === null ? table.orderBy(":id") : table.where(":id").above(last)).limit(MOVE_CHUNK).toArray();
      if (part.length === 0) break;
      await insert(entity, part);
      moved += part.length;
      if (part.length < MOVE_CHUNK) break;
      last = part[part.length - 1]!.id;
    }
  }
  await store.transaction("rw", ENTITIES.map((e) => store.table(e)), async () => {
    for (const entity of ENTITIES) await store.table(entity).clear();
  });
  setString(KEYS.recordsMoved, "1");
  return moved;
}
