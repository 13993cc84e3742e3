import Dexie from "dexie";
import { describe, expect, it } from "vitest";
import { SCHEMA_V1, SCHEMA_V2, TessarynDb } from "./db";

describe("record database", () => {
  it("upgrades a version 1 database, keeping its records and adding updated_at", async () => {
    const name = `upgrade-${Math.random()}`;
    const v1 = new Dexie(name);
    v1.version(1).stores(SCHEMA_V1);
    await v1.table("contacts").bulkAdd([
      { id: "c1", first_name: "Ada", last_name: "Lovelace", created_at: 1000 },
      { id: "c2", first_name: "Alan", last_name: "Turing" },
    ]);
    await v1.table("companies").add({ id: "k1", name: "Engines", created_at: 5 });
    v1.close();

    const db = new TessarynDb(name);
    const contacts = await db.contacts.orderBy("id").toArray();
    expect(contacts.map((c) => [c.id, c.first_name, c.created_at === 1000 ? 1000 : "now", c.updated_at === c.created_at])).toEqual([
      ["c1", "Ada", 1000, true],
      ["c2", "Alan", "now", true],
    ]);
    // The new index answers queries.
    expect((await db.companies.where("updated_at").equals(5).toArray()).map((c) => c.id)).toEqual(["k1"]);
    expect(db.verno).toBe(3);
    db.close();
  });

  it("upgrades a version 2 database to the agent chats, keeping its records", async () => {
    const name = `upgrade-v2-${Math.random()}`;
    const v2 = new Dexie(name);
    v2.version(2).stores(SCHEMA_V2);
    await v2.table("deals").add({ id: "d1", title: "Pilot", stage: "won", created_at: 1, updated_at: 2 });
    v2.close();

    const db = new TessarynDb(name);
    expect((await db.deals.get("d1"))?.title).toBe("Pilot");
    await db.chat_messages.bulkAdd([
      { id: "m2", chat_id: "a", role: "assistant", text: "later", created_at: 20 },
      { id: "m1", chat_id: "a", role: "user", text: "first", created_at: 10 },
      { id: "m3", chat_id: "b", role: "user", text: "other chat", created_at: 15 },
    ]);
    // A chat's messages in time order, through the compound index the chat view reads.
    const rows = await db.chat_messages.where("[chat_id+created_at]").between(["a", 0], ["a", Infinity]).toArray();
    expect(rows.map((r) => r.id)).toEqual(["m1", "m2"]);
    expect(db.verno).toBe(3);
    db.close();
  });

  it("creates a fresh database at the latest version", async () => {
    const db = new TessarynDb(`fresh-${Math.random()}`);
    await db.deals.add({ id: "d1", title: "Pilot", stage: "won", created_at: 1, updated_at: 2 });
    expect(await db.deals.where("stage").equals("won").count()).toBe(1);
    db.close();
  });
});
