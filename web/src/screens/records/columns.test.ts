import { beforeEach, describe, expect, it, vi } from "vitest";
import { KEYS, setString } from "../../store/keys";
import { columnsOf } from "./entities";

const load = async () => {
  vi.resetModules();
  return import("./columns");
};

describe("the table's columns, remembered per entity", () => {
  beforeEach(() => localStorage.clear());

  it("keeps widths (within bounds) and hidden columns for the next start, per entity", async () => {
    let c = await load();
    c.setColumnWidth("contacts", "email", 333.4);
    c.setColumnWidth("contacts", "phone", 5);
    c.setColumnWidth("deals", "title", 5000);
    c.setColumnHidden("contacts", "job_title", true);
    c = await load();
    const email = columnsOf("contacts").find((f) => f.name === "email")!;
    expect(c.widthOf("contacts", email)).toBe(333);
    expect(c.columnPrefs.value.contacts.widths.phone).toBe(c.MIN_WIDTH);
    expect(c.columnPrefs.value.deals.widths.title).toBe(c.MAX_WIDTH);
    expect(c.visibleColumns("contacts").map((f) => f.name)).not.toContain("job_title");
    expect(c.visibleColumns("companies")).toEqual(columnsOf("companies"));
    // Back to the default width, and shown again.
    c.setColumnWidth("contacts", "email", null);
    c.setColumnHidden("contacts", "job_title", false);
    expect(c.widthOf("contacts", email)).toBe(email.width);
    expect(c.visibleColumns("contacts")).toEqual(columnsOf("contacts"));
  });

  it("never hides the last column, and reads damaged stored values as defaults", async () => {
    const c = await load();
    for (const f of columnsOf("companies")) c.setColumnHidden("companies", f.name, true);
    expect(c.visibleColumns("companies").map((f) => f.name)).toEqual([columnsOf("companies").at(-1)!.name]);
    setString(`${KEYS.recordsColumns}deals`, '{"widths":{"title":"wide","amount":90},"hidden":"all"}');
    const again = await load();
    expect(again.columnPrefs.value.deals).toEqual({ widths: { amount: 90 }, hidden: [] });
  });
});
