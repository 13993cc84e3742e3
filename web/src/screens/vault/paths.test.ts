import { describe, expect, it } from "vitest";

import { confinePath, OUTSIDE_VAULT } from "./confine";
import { canMoveInto, flattenTree, sortEntries, type FileEntry, type FolderState } from "./tree";
import { fileKind, languageFor, normalizePath, resolveLexically, uniqueName, validEntryName } from "./paths";

describe("vault paths", () => {
  it("normalises and resolves against the vault", () => {
    const cases: [string, string | null][] = [
      ["notes/a.md", "/v/notes/a.md"],
      ["./notes//a.md", "/v/notes/a.md"],
      ["/v/notes/../b.md", "/v/b.md"],
      ["/v", "/v"],
      ["../secret", null],
      ["notes/../../v-old/x", null],
      ["/v-old/x", null],
      ["/etc/passwd", null],
      ["/v/../../../../etc", null],
    ];
    for (const [input, want] of cases) expect(resolveLexically("/v/", input), input).toBe(want);
    expect(normalizePath("/../..")).toBe("/");
    expect(normalizePath("a/../../b")).toBe("../b");
  });

  it("picks kinds, languages and free names", () => {
    expect([fileKind("a.MD"), fileKind("x.png"), fileKind("Makefile")]).toEqual(["markdown", "image", "text"]);
    expect(["a.ts", "b.py", "c.hpp", "d.yml", "e.sh", ".bashrc", "f.json", "g.txt"].map(languageFor)).toEqual([
      "typescript", "python", "cpp", "yaml", "shell", "shell", "json", "plain",
    ]);
    expect(uniqueName("n.md", new Set(["n.md", "n 2.md"]))).toBe("n 3.md");
    expect(uniqueName(".env", new Set([".env"]))).toBe(".env 2");
    expect(validEntryName("a/b")).not.toBeNull();
    expect(validEntryName("..")).not.toBeNull();
    expect(validEntryName(" ok.md ")).toBeNull();
  });
});

describe("confinement", () => {
  // /v holds a real folder "docs" and a link "out" that the listing reports as a
  // non-directory (it points elsewhere).
  const listings: Record<string, FileEntry[]> = {
    "/v": [
      { name: "docs", path: "/v/docs", isDirectory: true },
      { name: "out", path: "/v/out", isDirectory: false },
      { name: "a.md", path: "/v/a.md", isDirectory: false },
    ],
    "/v/docs": [{ name: "b.md", path: "/v/docs/b.md", isDirectory: false }],
  };
  const ops = {
    readDir: (dir: string) => {
      const l = listings[dir];
      return l ? Promise.resolve(l) : Promise.reject(`Directory does not exist: ${dir}`);
    },
  };

  it("accepts paths inside, including ones still to be created", async () => {
    expect(await confinePath("/v", "docs/b.md", ops)).toBe("/v/docs/b.md");
    expect(await confinePath("/v", "/v/a.md", ops)).toBe("/v/a.md");
    expect(await confinePath("/v", "new/deep/c.md", ops)).toBe("/v/new/deep/c.md");
  });

  it("refuses escapes by dots, absolute paths and folder links", async () => {
    for (const p of ["../x", "/etc/passwd", "docs/../../x", "out/stolen.txt", "", "a\0b"]) {
      await expect(confinePath("/v", p, ops), p).rejects.toThrow(OUTSIDE_VAULT);
    }
  });

  it("uses the host's real paths when offered", async () => {
    const real: Record<string, string> = { "/v": "/real/v", "/v/docs": "/real/v/docs", "/v/link": "/etc" };
    const withReal = { ...ops, realPath: (p: string) => Promise.resolve(real[p] ?? null) };
    expect(await confinePath("/v", "docs/new.md", withReal)).toBe("/v/docs/new.md");
    await expect(confinePath("/v", "link/passwd", withReal)).rejects.toThrow(OUTSIDE_VAULT);
  });
});

describe("tree", () => {
  const e = (name: string, dir = false, parent = "/v"): FileEntry => ({ name, path: `${parent}/${name}`, isDirectory: dir });

  it("sorts folders first and numbers naturally", () => {
    const sorted = sortEntries([e("note 10.md"), e("b", true), e("note 2.md"), e("A", true), e(".hidden")]);
    expect(sorted.map((x) => x.name)).toEqual(["A", "b", ".hidden", "note 2.md", "note 10.md"]);
  });

  it("flattens expanded folders and hides dot-files on request", () => {
    const folders = new Map<string, FolderState>([
      ["/v", { entries: [e("sub", true), e(".git", true), e("x.md")], error: null, loading: false }],
      ["/v/sub", { entries: [e("y.md", false, "/v/sub")], error: null, loading: false }],
    ]);
    const rows = flattenTree("/v", folders, new Set(["/v/sub"]), false);
    expect(rows.map((r) => `${r.depth}:${r.entry.name}`)).toEqual(["0:sub", "1:y.md", "0:x.md"]);
    expect(flattenTree("/v", folders, new Set(), true).length).toBe(3);
  });

  it("refuses to move a folder into itself or where it already is", () => {
    expect(canMoveInto("/v/a", "/v/a/b")).toBe(false);
    expect(canMoveInto("/v/a", "/v/a")).toBe(false);
    expect(canMoveInto("/v/a", "/v")).toBe(false);
    expect(canMoveInto("/v/a", "/v/ab")).toBe(true);
  });
});
