import { describe, expect, it } from "vitest";
import { dateOrder, parseTypedDate, type DateOrder } from "./dates";

describe("typed dates", () => {
  it.each([
    ["en-GB", "dmy"],
    ["de-DE", "dmy"],
    ["fr-FR", "dmy"],
    ["en-US", "mdy"],
    ["ja-JP", "ymd"],
    ["sv-SE", "ymd"],
  ])("%s writes dates %s", (locale, order) => {
    expect(dateOrder(locale)).toBe(order);
  });

  // text, then the ISO date in dmy, mdy and ymd locales (null: not a date there).
  it.each<[string, string | null, string | null, string | null]>([
    ["1984-03-12", "1984-03-12", "1984-03-12", "1984-03-12"],
    ["19840312", "1984-03-12", "1984-03-12", "1984-03-12"],
    ["12/03/1984", "1984-03-12", "1984-12-03", null],
    ["12.3.1984", "1984-03-12", "1984-12-03", null],
    ["12031984", "1984-03-12", "1984-12-03", null],
    ["03121984", "1984-12-03", "1984-03-12", null],
    ["12/03/84", "1984-03-12", "1984-12-03", null],
    ["120384", "1984-03-12", "1984-12-03", null],
    ["84-03-12", null, null, "1984-03-12"],
    ["1/2/03", "2003-02-01", "2003-01-02", "2001-02-03"],
    ["31/12/2024", "2024-12-31", null, null],
    ["29/02/2024", "2024-02-29", null, null],
    ["29/02/2023", null, null, null],
    ["13/13/2020", null, null, null],
    ["12/03", null, null, null],
    ["tomorrow", null, null, null],
    ["", "", "", ""],
    ["  ", "", "", ""],
  ])("%j", (text, dmy, mdy, ymd) => {
    const at = (order: DateOrder) => parseTypedDate(text, order, 2026);
    expect([at("dmy"), at("mdy"), at("ymd")]).toEqual([dmy, mdy, ymd]);
  });
});
