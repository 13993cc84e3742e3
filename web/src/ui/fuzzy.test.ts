import { describe, expect, it } from "vitest";
import { fuzzyMatch, highlightParts } from "./fuzzy";

const marked = (query: string, text: string) => {
  const m = fuzzyMatch(query, text);
  return m ? highlightParts(text, m.positions).map((p) => (p.match ? `[${p.text}]` : p.text)).join("") : null;
};

describe("fuzzyMatch", () => {
  it.each([
    ["", "New terminal", "New terminal"],
    ["nt", "New terminal", "[N]ew [t]erminal"],
    ["term", "New terminal", "New [term]inal"],
    ["TERM", "New terminal", "New [term]inal"],
    ["new term", "New terminal", "[New] [term]inal"],
    ["gtset", "Go to Settings", "[G]o [t]o [Set]tings"],
    ["xyz", "New terminal", null],
    ["lanimret", "New terminal", null],
    ["New terminal window", "New terminal", null],
  ])("%j in %j marks %j", (query, text, expected) => {
    expect(marked(query, text)).toBe(expected);
  });

  it("ranks word starts and runs above scattered letters, shorter texts first", () => {
    const order = (query: string, texts: string[]) =>
      texts
        .map((t) => ({ t, m: fuzzyMatch(query, t) }))
        .filter((x) => x.m)
        .sort((a, b) => b.m!.score - a.m!.score)
        .map((x) => x.t);
    expect(order("nt", ["Contents search", "New terminal"])).toEqual(["New terminal", "Contents search"]);
    expect(order("term", ["New terminal window", "New terminal", "Toggle the remote"])).toEqual([
      "New terminal",
      "New terminal window",
      "Toggle the remote",
    ]);
    expect(order("save", ["Save note", "Use a visible editor"])).toEqual(["Save note", "Use a visible editor"]);
  });
});

describe("highlightParts", () => {
  it("joins adjacent matched and unmatched characters into runs", () => {
    expect(highlightParts("abcdef", [0, 1, 4])).toEqual([
      { text: "ab", match: true },
      { text: "cd", match: false },
      { text: "e", match: true },
      { text: "f", match: false },
    ]);
    expect(highlightParts("abc", [])).toEqual([{ text: "abc", match: false }]);
  });
});
