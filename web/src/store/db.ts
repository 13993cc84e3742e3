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

// Version 3: agent chats and their messages (messages read per chat in time order).
export const SCHEMA_V3 = {
  chats: "id, updated_at",
  chat_messages: "id, chat_id, [chat_id+created_at]",
};

export interface ChatRow {
  id: string;
  title: string;
  created_at: number;
  updated_at: number;
  provider: string;
  model: string;
  agent_id: string;
  reasoning_effort: string;
  system_prompt: string;
  workdir: string;
  session_id: string | null;
  // Which key the runtime receives: the gateway key, none, or one typed for this chat
  // (kept in memory only, never stored).
  key_source: "gateway" | "none" | "custom";
}

export interface ChatMessageRow {
  id: string;
  chat_id: string;
  role: "user" | "assistant" | "error";
  text: string;
  created_at: number;
  run_id?: string | null;
  status?: string;
  error?: string | null;
  // Narration, steps and boundaries of the turn, and its sub-agents.
  items?: unknown[];
  subagents?: unknown[];
  duration_ms?: number | null;
}

export class TessarynDb extends Dexie {
  contacts!: Table<RecordRow, string>;
  companies!: Table<RecordRow, string>;
  deals!: Table<RecordRow, string>;
  chats!: Table<ChatRow, string>;
  chat_messages!: Table<ChatMessageRow, string>;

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
    this.version(3).stores(SCHEMA_V3);
  }
}

let instance: TessarynDb | null = null;

export function db(): TessarynDb {
  instance ??= new TessarynDb();
  return instance;
}
