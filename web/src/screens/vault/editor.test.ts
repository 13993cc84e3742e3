// The editor's promises about text: a failed save keeps the text and the dirty marker;
// a change on disk reloads a clean file and raises a conflict over local edits, and
// neither text is lost until the user chooses.
import { beforeEach, describe, expect, it, vi } from "vitest";

const disk = new Map<string, string>();
let failWrites: string | null = null;
const toasts: string[] = [];

vi.mock("../../host/ipc", () => ({
  errorText: (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e)),
  invoke: (cmd: string, args: Record<string, string>) => {
    if (cmd === "fs_read_file") {
      const t = disk.get(args.filePath!);
      return t === undefined ? Promise.reject(`File does not exist: ${args.filePath}`) : Promise.resolve(t);
    }
    if (cmd === "fs_write_file") {
      if (failWrites) return Promise.reject(failWrites);
      disk.set(args.filePath!, args.content!);
      return Promise.resolve(true);
    }
    return Promise.reject(`unexpected ${cmd}`);
  },
}));
vi.mock("../../shell/toast", () => ({ toast: { error: (t: string) => toasts.push(t), success: () => {}, info: () => {} } }));
const asked: string[] = [];
let agree = true;
vi.mock("../../shell/dialogs", () => ({
  confirm: (o: { title: string }) => {
    asked.push(o.title);
    return Promise.resolve(agree);
  },
  prompt: () => Promise.resolve(null),
}));

const { EditorController } = await import("./editor");

function typeAtEnd(ed: InstanceType<typeof EditorController>, text: string) {
  const view = ed.view!;
  view.dispatch({ changes: { from: view.state.doc.length, insert: text } });
}

describe("editor", () => {
  beforeEach(() => {
    disk.clear();
    failWrites = null;
    toasts.length = 0;
    asked.length = 0;
    agree = true;
  });

  it("keeps text and marker when a save fails, and saves later", async () => {
    disk.set("/v/a.md", "one\n");
    const ed = new EditorController();
    await ed.open("/v/a.md");
    typeAtEnd(ed, "two");
    expect(ed.dirty.value).toBe(true);
    failWrites = "Permission denied (os error 13)";
    expect(await ed.save()).toBe(false);
    expect(ed.dirty.value).toBe(true);
    expect(ed.view!.state.doc.toString()).toBe("one\ntwo");
    expect(toasts[0]).toMatch(/Permission denied/);
    failWrites = null;
    expect(await ed.save()).toBe(true);
    expect(disk.get("/v/a.md")).toBe("one\ntwo");
    expect(ed.dirty.value).toBe(false);
  });

  it("reloads a clean file and holds a conflict over local edits until the user chooses", async () => {
    disk.set("/v/a.md", "base\n");
    const ed = new EditorController();
    await ed.open("/v/a.md");
    disk.set("/v/a.md", "outside 1\n");
    await ed.checkDisk();
    expect(ed.view!.state.doc.toString()).toBe("outside 1\n");
    expect(ed.dirty.value).toBe(false);

    typeAtEnd(ed, "mine");
    disk.set("/v/a.md", "outside 2\n");
    await ed.checkDisk();
    expect(ed.conflict.value).toEqual({ text: "outside 2\n", deleted: false });
    expect(ed.view!.state.doc.toString()).toBe("outside 1\nmine");
    expect(disk.get("/v/a.md")).toBe("outside 2\n");

    ed.loadFromDisk();
    expect(ed.view!.state.doc.toString()).toBe("outside 2\n");
    expect(ed.dirty.value).toBe(false);

    typeAtEnd(ed, "again");
    disk.set("/v/a.md", "outside 3\n");
    await ed.checkDisk();
    ed.keepMine();
    expect(ed.conflict.value).toBeNull();
    expect(ed.dirty.value).toBe(true);
    expect(await ed.save()).toBe(true);
    expect(disk.get("/v/a.md")).toBe("outside 2\nagain");
  });

  it("keeps local edits of a file deleted on disk, and inserts blocks unsaved", async () => {
    disk.set("/v/b.md", "x");
    const ed = new EditorController();
    await ed.open("/v/b.md");
    expect(ed.insertBlock("# top")).toBe(true); // at the cursor: the start
    ed.view!.dispatch({ selection: { anchor: ed.view!.state.doc.length } });
    expect(ed.insertBlock("## block")).toBe(true);
    expect(ed.view!.state.doc.toString()).toBe("# top\nx\n## block");
    expect(ed.dirty.value).toBe(true);
    disk.delete("/v/b.md");
    await ed.checkDisk();
    expect(ed.conflict.value).toEqual({ text: "", deleted: true });
    expect(await ed.save()).toBe(true);
    expect(disk.get("/v/b.md")).toBe("# top\nx\n## block");
  });

  it("keeps each tab's unsaved text and undo history while other notes are shown", async () => {
    disk.set("/v/a.md", "alpha\n");
    disk.set("/v/b.md", "beta\n");
    disk.set("/v/c.md", "gamma\n");
    const { undo } = await import("@codemirror/commands");
    const ed = new EditorController();
    await ed.open("/v/a.md");
    typeAtEnd(ed, "more");
    // a is unsaved, so b gets a tab of its own instead of taking a's place.
    await ed.open("/v/b.md");
    expect(ed.tabs.tabs.map((t) => [t.path, t.dirty])).toEqual([["/v/a.md", true], ["/v/b.md", false]]);
    expect(ed.dirty.value).toBe(false);
    await ed.open("/v/c.md"); // takes clean b's place
    expect(ed.tabs.tabs.map((t) => t.path)).toEqual(["/v/a.md", "/v/c.md"]);
    ed.cycleTab(1);
    await vi.waitFor(() => expect(ed.path.value).toBe("/v/a.md"));
    expect(ed.view!.state.doc.toString()).toBe("alpha\nmore");
    expect(ed.dirty.value).toBe(true);
    undo(ed.view!);
    expect(ed.dirty.value).toBe(false);
    expect(ed.tabs.tabs[0]!.dirty).toBe(false);
  });

  it("asks before closing an unsaved tab and keeps it when the person says no", async () => {
    disk.set("/v/a.md", "alpha\n");
    disk.set("/v/b.md", "beta\n");
    const ed = new EditorController();
    await ed.open("/v/a.md");
    await ed.open("/v/b.md", undefined, { newTab: true });
    typeAtEnd(ed, "edit");
    expect(await ed.closeTab("/v/a.md")).toBe(true);
    expect(asked).toEqual([]);
    agree = false;
    expect(await ed.closeTab()).toBe(false);
    expect(asked).toEqual(["Close 'b.md' without saving?"]);
    expect(ed.view!.state.doc.toString()).toBe("beta\nedit");
    agree = true;
    expect(await ed.closeTab()).toBe(true);
    expect(ed.path.value).toBeNull();
    expect(ed.tabs.tabs).toEqual([]);
  });

  it("follows a rename with its tab and switches the editor's mode to the new extension", async () => {
    disk.set("/v/notes.txt", "# title\n");
    const ed = new EditorController();
    await ed.open("/v/notes.txt");
    expect(ed.kind.value).toBe("text");
    ed.renamed("/v/notes.txt", "/v/notes.md");
    expect(ed.path.value).toBe("/v/notes.md");
    expect(ed.kind.value).toBe("markdown");
    expect(ed.preview.value).toBe("# title\n");
    expect(ed.tabs.tabs.map((t) => t.path)).toEqual(["/v/notes.md"]);
  });
});
