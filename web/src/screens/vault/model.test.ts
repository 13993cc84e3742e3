// The tree after changes on disk: a collapsed folder's old listing is dropped, so a file
// moved into it shows when it is expanded again; open folders are listed anew at once.
import { describe, expect, it, vi } from "vitest";

const disk = new Map<string, { name: string; isDirectory: boolean }[]>();
const listed: string[] = [];
vi.mock("../../host/ipc", () => ({
  errorText: (e: unknown) => String(e),
  invoke: (cmd: string, args: { dirPath: string }) => {
    if (cmd !== "fs_read_dir") return Promise.reject(`unexpected ${cmd}`);
    listed.push(args.dirPath);
    const entries = disk.get(args.dirPath);
    if (!entries) return Promise.reject(`Directory does not exist: ${args.dirPath}`);
    return Promise.resolve(entries.map((e) => ({ ...e, path: `${args.dirPath}/${e.name}` })));
  },
}));

const { VaultModel } = await import("./model");

const names = (m: InstanceType<typeof VaultModel>) => m.rows.value.map((r) => "  ".repeat(r.depth) + r.entry.name);

describe("VaultModel.refresh", () => {
  it("drops collapsed folders' listings and lists open ones again", async () => {
    disk.set("/v", [
      { name: "archive", isDirectory: true },
      { name: "open", isDirectory: true },
      { name: "scrap.md", isDirectory: false },
    ]);
    disk.set("/v/archive", [{ name: "old.md", isDirectory: false }]);
    disk.set("/v/open", []);
    const m = new VaultModel("/v");
    await m.load("/v");
    m.toggle("/v/archive", true);
    m.toggle("/v/open", true);
    await vi.waitFor(() => expect(names(m)).toContain("  old.md"));
    m.toggle("/v/archive", false);

    // scrap.md moves into the collapsed archive, and a note appears in the open folder.
    disk.set("/v", disk.get("/v")!.filter((e) => e.name !== "scrap.md"));
    disk.set("/v/archive", [{ name: "old.md", isDirectory: false }, { name: "scrap.md", isDirectory: false }]);
    disk.set("/v/open", [{ name: "new.md", isDirectory: false }]);
    listed.length = 0;
    await m.refresh();
    expect(listed.sort()).toEqual(["/v", "/v/open"]);
    expect(names(m)).toEqual(["archive", "open", "  new.md"]);
    m.toggle("/v/archive", true);
    await vi.waitFor(() => expect(names(m)).toEqual(["archive", "  old.md", "  scrap.md", "open", "  new.md"]));
  });
});
