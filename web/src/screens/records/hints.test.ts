import { describe, expect, it } from "vitest";
import { recordHint } from "./hints";
import { namedValues } from "./RecordForm";

describe("telling records apart", () => {
  const companyName = (id: unknown) => (id === "com_1" ? "Analytical Engines Ltd" : "");
  it.each([
    ["contacts", { first_name: "Ada", email: "ada@example.com", company_id: "com_1" }, "ada@example.com"],
    ["contacts", { first_name: "Ada", email: "", company_id: "com_1" }, "Analytical Engines Ltd"],
    ["contacts", { first_name: "Ada" }, ""],
    ["companies", { name: "Acme", city: "Leeds", website: "acme.test" }, "Leeds"],
    ["companies", { name: "Acme", website: "acme.test" }, "acme.test"],
    ["deals", { title: "Renewal", company_id: "com_1" }, "Analytical Engines Ltd"],
    ["deals", { title: "Renewal" }, ""],
  ] as const)("%s %j: %j", (entity, row, hint) => {
    expect(recordHint(entity, row, companyName)).toBe(hint);
  });

  it.each([
    ["contacts", "Ada", { first_name: "Ada" }],
    ["contacts", "  Ada  King Lovelace ", { first_name: "Ada", last_name: "King Lovelace" }],
    ["companies", "Acme Ltd", { name: "Acme Ltd" }],
    ["deals", "Renewal 2027", { title: "Renewal 2027" }],
  ] as const)("a new %s named %j starts as %j", (entity, name, values) => {
    expect(namedValues(entity, name)).toEqual(values);
  });
});
