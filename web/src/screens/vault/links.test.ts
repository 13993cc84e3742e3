// Links in a note's preview: relative paths, [[wiki]] names and #anchors, and the links
// that must not lead anywhere.
import { describe, expect, it } from "vitest";

import { markdown, pickWikiTarget, resolveLink, slug } from "./links";

const note = "/v/projects/q3/plan.md";

describe("resolveLink", () => {
  it.each([
    ["notes.md", { kind: "note", path: "/v/projects/q3/notes.md", heading: null }],
    ["../budget%20draft.md#open-items", { kind: "note", path: "/v/projects/budget draft.md", heading: "open-items" }],
    ["./img/../todo.md?x=1", { kind: "note", path: "/v/projects/q3/todo.md", heading: null }],
    ["/inbox/today.md", { kind: "note", path: "/v/inbox/today.md", heading: null }],
    ["#next-steps", { kind: "anchor", heading: "next-steps" }],
    ["?x#risks", { kind: "anchor", heading: "risks" }],
    ["https://example.org/a", { kind: "external", url: "https://example.org/a" }],
    ["mailto:ada@example.org", { kind: "external", url: "mailto:ada@example.org" }],
    ["#wiki:Meeting%20plan/Agenda", { kind: "wiki", name: "Meeting plan", heading: "Agenda" }],
    ["#wiki:Meeting%20plan", { kind: "wiki", name: "Meeting plan", heading: null }],
  ])("%s", (href, want) => {
    expect(resolveLink(href, note, "/v")).toEqual(want);
  });

  it.each(["../../../etc/passwd", "../../..", "/../../etc/hosts", "file:///etc/passwd", "javascript:alert(1)", "//evil.example/x", "%E0%A4%A.md", ""])(
    "refuses %j",
    (href) => {
      expect(resolveLink(href, note, "/v").kind).toBe("refused");
    },
  );
});

describe("wiki links", () => {
  it.each([
    ["[[Meeting plan]]", '<a href="#wiki:Meeting%20plan">Meeting plan</a>'],
    ["[[Meeting plan|the plan]]", '<a href="#wiki:Meeting%20plan">the plan</a>'],
    ["[[Meeting plan#Agenda]]", '<a href="#wiki:Meeting%20plan/Agenda">Meeting plan › Agenda</a>'],
    ["[[<img src=x onerror=alert(1)>]]", "&#60;img src=x onerror=alert(1)&#62;"],
  ])("renders %s", (src, want) => {
    expect(markdown.parse(src, { async: false })).toContain(want);
  });

  it("is left alone inside code", () => {
    expect(markdown.parse("`[[Not a link]]`", { async: false })).not.toContain("href");
  });

  it("resolves a name by file name without extension, Markdown and shorter paths first", () => {
    const files = ["/v/archive/old/Meeting Plan.md", "/v/Meeting plan.txt", "/v/work/meeting plan.md", "/v/meeting plans.md"];
    expect(pickWikiTarget("Meeting plan", files)).toBe("/v/work/meeting plan.md");
    expect(pickWikiTarget("meeting plan.txt", files)).toBe("/v/Meeting plan.txt");
    expect(pickWikiTarget("Nothing", files)).toBeNull();
  });

  it("finds headings by slug", () => {
    expect(slug("  Next steps: Q3 (draft)! ")).toBe("next-steps-q3-draft");
    expect(slug("Émigré notes")).toBe("émigré-notes");
  });
});
