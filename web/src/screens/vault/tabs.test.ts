// Tabs and history: which tab an opened note takes, where Back and Forward go, and how
// moves and deletions carry them along.
import { describe, expect, it } from "vitest";

import { NoteTabs } from "./tabs";

const paths = (t: NoteTabs) => t.tabs.map((x) => x.path.slice(3));

describe("NoteTabs", () => {
  it("selects an open note's tab, replaces a clean active tab, and never an unsaved one", () => {
    const t = new NoteTabs();
    t.open("/v/a.md");
    expect(t.open("/v/b.md")).toEqual({ replaced: "/v/a.md" });
    t.open("/v/c.md", { newTab: true });
    expect(paths(t)).toEqual(["b.md", "c.md"]);
    t.open("/v/b.md");
    expect(t.active).toBe("/v/b.md");
    t.setDirty("/v/b.md", true);
    expect(t.open("/v/d.md")).toEqual({ replaced: null });
    expect(paths(t)).toEqual(["b.md", "d.md", "c.md"]);
    expect(t.dirtyTabs()).toEqual(["/v/b.md"]);
  });

  it("walks back and forward over visits, reopening a note whose tab was replaced", () => {
    const t = new NoteTabs();
    t.open("/v/a.md");
    t.open("/v/b.md"); // takes a's tab
    t.open("/v/c.md", { newTab: true });
    expect(t.back()).toBe("/v/b.md");
    expect(t.back()).toBe("/v/a.md");
    expect(paths(t)).toEqual(["a.md", "c.md"]);
    expect(t.back()).toBeNull();
    expect(t.forward()).toBe("/v/b.md");
    expect(t.forward()).toBe("/v/c.md");
    expect(t.canGoForward).toBe(false);
    // A new visit drops the forward history.
    t.back();
    t.open("/v/e.md", { newTab: true });
    expect(t.canGoForward).toBe(false);
    expect(t.back()).toBe("/v/b.md");
  });

  it("cycles with wrap-around and closes to the right-hand neighbour", () => {
    const t = new NoteTabs(["/v/a.md", "/v/b.md", "/v/c.md"], "/v/c.md");
    expect(t.cycle(1)).toBe("/v/a.md");
    expect(t.cycle(-1)).toBe("/v/c.md");
    t.open("/v/b.md");
    t.close("/v/b.md");
    expect(t.active).toBe("/v/c.md");
    t.close("/v/c.md");
    expect(t.active).toBe("/v/a.md");
    t.close("/v/a.md");
    expect(t.active).toBeNull();
    expect(t.cycle(1)).toBeNull();
  });

  it("follows renames of notes and folders and forgets deleted ones, history included", () => {
    const t = new NoteTabs();
    t.open("/v/notes/a.md");
    t.open("/v/notes/b.md", { newTab: true });
    t.open("/v/top.md", { newTab: true });
    t.renamed("/v/notes", "/v/archive");
    expect(paths(t)).toEqual(["archive/a.md", "archive/b.md", "top.md"]);
    expect(t.back()).toBe("/v/archive/b.md");
    t.removed("/v/archive");
    expect(paths(t)).toEqual(["top.md"]);
    expect(t.active).toBe("/v/top.md");
    expect(t.back()).toBeNull();
  });

  it("restores saved tabs, ignoring duplicates and an active tab that is not among them", () => {
    expect(paths(new NoteTabs(["/v/a.md", "/v/a.md", "/v/b.md"], "/v/b.md"))).toEqual(["a.md", "b.md"]);
    expect(new NoteTabs(["/v/a.md"], "/v/gone.md").active).toBe("/v/a.md");
  });
});
