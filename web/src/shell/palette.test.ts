import { beforeEach, describe, expect, it } from "vitest";
import { commands, registerCommand, resetRegistryForTests } from "../bus/registry";
import { matchCommands, recentCommandIds, rememberCommand } from "./Palette";

function add(id: string, title: string, extra: { section?: string; available?: () => true | string } = {}) {
  registerCommand({ id, title, description: `${title} (description)`, tier: 1, section: "Test", ...extra, handler: () => {} });
}

describe("palette rows", () => {
  beforeEach(() => {
    resetRegistryForTests();
    window.localStorage.clear();
    add("terminal:new", "New terminal");
    add("vault:new_note", "New note");
    add("vault:save", "Save note");
    add("records:hidden", "Not in the palette", { section: undefined });
    add("view:busy", "New busy thing", { available: () => "not now" });
  });

  const ids = (query: string, recent: string[] = []) => matchCommands(commands.value, query, recent).map((r) => r.command.id);

  it("lists every available palette command, recent ones first, the rest in registration order", () => {
    expect(ids("")).toEqual(["terminal:new", "vault:new_note", "vault:save"]);
    expect(ids("", ["vault:save", "vault:new_note"])).toEqual(["vault:save", "vault:new_note", "terminal:new"]);
  });

  it("matches titles fuzzily, highlights the title's characters and raises recent commands", () => {
    const rows = matchCommands(commands.value, "nn", []);
    // "Save note" holds two n's only in its description: listed last, nothing marked.
    expect(rows.map((r) => r.command.id)).toEqual(["vault:new_note", "terminal:new", "vault:save"]);
    expect(rows.map((r) => r.positions)).toEqual([[0, 4], [0, 9], []]);
    expect(ids("new", ["terminal:new"])[0]).toBe("terminal:new");
    // Found through its description only: listed, below the title matches, unmarked.
    const byDescription = matchCommands(commands.value, "description", []);
    expect(byDescription).toHaveLength(3);
    expect(byDescription.every((r) => r.positions.length === 0)).toBe(true);
  });

  it("remembers the last commands run, most recent first, without repeats", () => {
    for (const id of ["a:one", "b:two", "a:one", "c:three"]) rememberCommand(id);
    expect(recentCommandIds()).toEqual(["c:three", "a:one", "b:two"]);
    for (let i = 0; i < 20; i++) rememberCommand(`x:n${i}`);
    expect(recentCommandIds()).toHaveLength(8);
    expect(recentCommandIds()[0]).toBe("x:n19");
  });
});
