// The page's IndexedDB database (through Dexie), kept in the application data directory
// by the host. Each change of schema is a new version with its upgrade; never edit an
// older version's stores, so that a database from any earlier version opens and upgrades.
import Dexie, { type Table } from "dexie";

export interface RecordRow {
  id: string;
  created_at: number;
  updated_at: number;
  [field: string]: unknown;
}

export const DB_NAME = "tessaryn";

// Version 1: the three record tables.
export const SCHEMA_V1 = {
  contacts: "id, last_name, company_id",
  companies: "id, name",
  deals: "id, company_id, contact_id",
};

// Version 2: every record carries `updated_at` (indexed, for recent-first lists and
// cross-window refresh); records from version 1 get it from `created_at`.
export const SCHEMA_V2 = {
  contacts: "id, last_name, company_id, updated_at",
  companies: "id, name, updated_at",
  deals: "id, company_id, contact_id, stage, updated_at",
};

export class TessarynDb extends Dexie {
  contacts!: Table<RecordRow, string>;
  companies!: Table<RecordRow, string>;
  deals!: Table<RecordRow, string>;

  constructor(name: string = DB_NAME) {
    super(name);
    this.version(1).stores(SCHEMA_V1);
    this.version(2)
      .stores(SCHEMA_V2)
      .upgrade(async (tx) => {
        const now = Date.now();
        for (const name of ["contacts", "companies", "deals"]) {
          await tx
            .table(name)
            .toCollection()
            .modify((row: Partial<RecordRow>) => {
              if (typeof row.created_at !== "number") row.created_at = now;
              if (typeof row.updated_at !== "number") row.updated_at = row.created_at;
            });
        }
      });
  }
}

let instance: TessarynDb | null = null;

export function db(): TessarynDb {
  instance ??= new TessarynDb();
  return instance;
}
