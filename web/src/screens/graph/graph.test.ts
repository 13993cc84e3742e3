// The graph's data: duplicate and self links drawn once or not at all, sizes from the
// links, and the filter by folder or name.
import { describe, expect, it } from "vitest";

import { buildGraph, matcher } from "./graph";

const data = {
  nodes: [
    { path: "/v/projects/plan.md", name: "plan.md" },
    { path: "/v/projects/budget.md", name: "budget.md" },
    { path: "/v/inbox/plan ideas.md", name: "plan ideas.md" },
    { path: "/v/old-projects/x.md", name: "x.md" },
  ],
  edges: [
    [0, 1],
    [1, 0],
    [0, 0],
    [0, 2],
    [3, 9],
  ] as [number, number][],
};

describe("buildGraph", () => {
  it("draws one line per pair of linked notes and drops self and dangling links", () => {
    const g = buildGraph(data, "/v");
    expect(g.edges).toEqual([
      { from: "0", to: "1" },
      { from: "0", to: "2" },
    ]);
    expect(g.nodes.map((n) => [n.rel, n.degree])).toEqual([
      ["projects/plan.md", 2],
      ["projects/budget.md", 1],
      ["inbox/plan ideas.md", 1],
      ["old-projects/x.md", 0],
    ]);
    // The most linked note starts nearest the middle.
    const dist = (i: number) => Math.hypot(g.nodes[i]!.x, g.nodes[i]!.y);
    expect(dist(0)).toBeLessThan(dist(3));
  });
});

describe("matcher", () => {
  it.each([
    ["", ["projects/plan.md", "projects/budget.md", "inbox/plan ideas.md", "old-projects/x.md"]],
    ["PLAN", ["projects/plan.md", "inbox/plan ideas.md"]],
    ["projects/", ["projects/plan.md", "projects/budget.md"]],
    ["projects/ bud", ["projects/budget.md"]],
    ["inbox ideas", ["inbox/plan ideas.md"]],
  ])("%j keeps %j", (filter, want) => {
    const keep = matcher(filter);
    expect(buildGraph(data, "/v").nodes.filter(keep).map((n) => n.rel)).toEqual(want);
  });
});
