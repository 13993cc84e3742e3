import { z } from "zod";
import { beforeAll, describe, expect, it } from "vitest";
import type { RecordRow } from "../../store/db";
import { coerceValue, fieldOf, validateRecord } from "./entities";
import { filterRows, parseCsv, sortRows, toCsv } from "./table-model";

z.config({ jitless: true });

const row = (id: string, fields: Record<string, unknown>): RecordRow => ({ id, created_at: 0, updated_at: 0, ...fields });
const companies: Record<string, string> = { k1: "Acme", k2: "Zenith" };
const labelOf = (_e: string, id: unknown) => companies[String(id)] ?? String(id);

const people = [
  row("a", { first_name: "Ada", last_name: "lovelace", company_id: "k2", email: "ada@x.org" }),
  row("b", { first_name: "Bob", last_name: "Smith", company_id: "k1" }),
  row("c", { first_name: "Cy", last_name: null, company_id: null }),
  row("d", { first_name: "Dee", last_name: "Smithers", company_id: "k1" }),
];

describe("table rows", () => {
  it.each([
    ["contains, any case", [{ column: "last_name", value: "SMITH" }], "", ["b", "d"]],
    ["lookup by its label", [{ column: "company_id", value: "acm" }], "", ["b", "d"]],
    ["lookup by its id", [{ column: "company_id", value: "k2" }], "", ["a"]],
    ["two columns", [{ column: "last_name", value: "smith" }, { column: "first_name", value: "dee" }], "", ["d"]],
    ["empty value matches all", [{ column: "last_name", value: "" }], "", ["a", "b", "c", "d"]],
    ["quick filter over columns", [], "zenith", ["a"]],
  ])("filter: %s", (_n, filters, quick, ids) => {
    expect(filterRows("contacts", people, filters, quick, labelOf).map((r) => r.id)).toEqual(ids);
  });

  it.each([
    ["text asc, case-insensitive, empty last", { column: "last_name", direction: "asc" as const }, ["a", "b", "d", "c"]],
    ["text desc, empty still last", { column: "last_name", direction: "desc" as const }, ["d", "b", "a", "c"]],
    ["lookup by label", { column: "company_id", direction: "asc" as const }, ["b", "d", "a", "c"]],
  ])("sort: %s", (_n, sort, ids) => {
    expect(sortRows("contacts", people.slice(), sort, labelOf).map((r) => r.id)).toEqual(ids);
  });

  it("sorts numbers as numbers", () => {
    const deals = [row("x", { amount: 100 }), row("y", { amount: 9 }), row("z", { amount: 25.5 })];
    expect(sortRows("deals", deals, { column: "amount", direction: "asc" }, labelOf).map((r) => r.id)).toEqual(["y", "z", "x"]);
  });

  it("keeps ties in their incoming order and matches a pairwise sort on mixed data", () => {
    // The pairwise sort the grouped one replaces: empty last, keys compared with < and >.
    const reference = (rows: RecordRow[], key: (r: RecordRow) => string | number | null, dir: number) =>
      rows
        .map((r, i) => ({ r, i, k: key(r) }))
        .sort((a, b) => {
          if ((a.k === null) !== (b.k === null)) return a.k === null ? 1 : -1;
          if (a.k !== null && b.k !== null && a.k < b.k) return -dir;
          if (a.k !== null && b.k !== null && a.k > b.k) return dir;
          return a.i - b.i;
        })
        .map((x) => x.r.id);
    const names = ["smith", "Smith", "", null, "éclair", "Zed", "zed", "a b", "ab", "A"];
    const amounts = [0, -0, 3, 3, null, 2.5, -1, 100, 9];
    const contacts = Array.from({ length: 200 }, (_, i) => row(`c${i}`, { last_name: names[(i * 7) % names.length] }));
    const deals = Array.from({ length: 200 }, (_, i) => row(`d${i}`, { amount: amounts[(i * 5) % amounts.length] }));
    for (const direction of ["asc", "desc"] as const) {
      const dir = direction === "asc" ? 1 : -1;
      const text = (r: RecordRow) => (r.last_name === null || r.last_name === "" ? null : String(r.last_name).toLowerCase());
      expect(sortRows("contacts", contacts, { column: "last_name", direction }, labelOf).map((r) => r.id)).toEqual(reference(contacts, text, dir));
      const num = (r: RecordRow) => (r.amount === null ? null : Number(r.amount));
      expect(sortRows("deals", deals, { column: "amount", direction }, labelOf).map((r) => r.id)).toEqual(reference(deals, num, dir));
    }
  });

  it("writes RFC 4180 CSV with every field", () => {
    const csv = toCsv("companies", [row("k1", { name: 'Acme, "the" best', notes: "line1\nline2", employees: 12 })]);
    const [head, body] = csv.split("\r\n");
    expect(head).toBe("record_id,name,website,industry,employees,annual_revenue,phone,city,notes");
    expect(body).toBe('k1,"Acme, ""the"" best",,,12,,,,"line1\nline2"');
    expect(csv.endsWith("\r\n")).toBe(true);
  });

  // What a spreadsheet would run as a formula is written as text (a leading apostrophe),
  // and reading the file back gives every value exactly as it was.
  it.each([
    ["=HYPERLINK(\"http://x\")", `"'=HYPERLINK(""http://x"")"`],
    ["+1 555 0100", "'+1 555 0100"],
    ["-2+3", "'-2+3"],
    ["@SUM(A1)", "'@SUM(A1)"],
    ["\t=1", "'\t=1"],
    ["\r=1", `"'\r=1"`],
    ["'=already", "''=already"],
    ["'plain", "'plain"],
    ["a=b", "a=b"],
    ["", ""],
  ])("guards the cell %j as %s and reads it back", (value, written) => {
    const csv = toCsv("companies", [row("k1", { name: value, employees: -12 })]);
    const line = csv.split("\r\n")[1]!;
    expect(line.startsWith(`k1,${written},`)).toBe(true);
    // A number is never taken for a formula.
    expect(line).toContain(",-12,");
    const [head, back] = parseCsv(csv);
    expect(back![head!.indexOf("name")]).toBe(value);
    expect(back![head!.indexOf("employees")]).toBe("-12");
  });
});

describe("field values", () => {
  const f = (entity: "contacts" | "companies" | "deals", name: string) => fieldOf(entity, name)!;
  it.each([
    [f("deals", "amount"), 12.345, { ok: true, value: 12.35 }],
    [f("deals", "amount"), "7", { ok: true, value: 7 }],
    [f("deals", "amount"), "seven", { ok: false, error: "must be a number" }],
    [f("contacts", "birthday"), "1815-12-10", { ok: true, value: "1815-12-10" }],
    [f("contacts", "birthday"), "2023-02-30", { ok: false, error: "must be a date written YYYY-MM-DD" }],
    [f("contacts", "status"), "customer", { ok: true, value: "customer" }],
    [f("contacts", "status"), "vip", { ok: false, error: "must be one of lead, active, customer, inactive" }],
    [f("contacts", "first_name"), 5, { ok: false, error: "must be text" }],
    [f("contacts", "first_name"), "", { ok: true, value: null }],
  ])("%o <- %o", (field, input, expected) => {
    expect(coerceValue(field, input)).toEqual(expected);
  });

  it("validates a whole record", () => {
    expect(validateRecord("contacts", { first_name: "Ada", last_name: "", email: "nope", phone: "+44 20 1234" })).toEqual({
      last_name: "is required",
      email: "is not a valid e-mail address",
    });
    expect(validateRecord("deals", { title: "T", stage: "won", probability: 120 })).toEqual({ probability: "must be at most 100" });
  });
});

describe("forms against the store", () => {
  let forms: typeof import("./forms");
  let state: typeof import("./state");
  let data: typeof import("./data");
  beforeAll(async () => {
    const { fakeStore } = await import("./fake-store");
    window.__TESSARYN_IPC__ = fakeStore().ipc;
    forms = await import("./forms");
    state = await import("./state");
    data = await import("./data");
    await data.bulkInsert("companies", [row("k1", { name: "Acme" }), row("k2", { name: "Acme Labs" }), row("k3", { name: "Zenith" })]);
  }, 60000);

  it("opens, fills, looks up and submits a contact", async () => {
    const f = forms.openNewForm("contacts");
    await forms.setField(undefined, "first_name", "Ada");
    await forms.setField(f.form_id, "last_name", "Lovelace");
    await expect(forms.setField(undefined, "nope", "x")).rejects.toMatchObject({ status: 400 });
    await expect(forms.setLookup(undefined, "company_id", { query: "acme" })).resolves.toEqual({ record_id: "k1", label: "Acme" });
    await expect(forms.setLookup(undefined, "company_id", { query: "a" })).rejects.toMatchObject({
      status: 409,
      message: expect.stringContaining("Acme (k1), Acme Labs (k2)"),
    });
    expect(forms.queryFields().fields.find((x) => x.name === "company_id")).toMatchObject({ value: "k1", display: "Acme" });
    expect(() => forms.closeForm()).toThrow(/unsaved changes/);
    const { record_id } = await forms.submitForm();
    expect(state.forms.value).toEqual([]);
    expect(await data.getRecord("contacts", record_id)).toMatchObject({ first_name: "Ada", company_id: "k1" });
  });

  it("keeps a form open with its errors when validation fails", async () => {
    forms.openNewForm("contacts");
    await forms.setField(undefined, "email", "not-an-address");
    await expect(forms.submitForm()).rejects.toMatchObject({ status: 400, message: expect.stringContaining("Field 'first_name' is required") });
    expect(state.targetForm()?.errors).toMatchObject({ email: "is not a valid e-mail address" });
    expect(forms.closeForm(undefined, true).closed).toBe(true);
  });
});
