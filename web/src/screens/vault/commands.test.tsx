// A vault asked for over the bus: only a folder the person allows in the dialog, never a
// folder that holds the system or home's hidden files, whatever the person answers.
import { render } from "preact";
import { z } from "zod";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
vi.mock("../../host/ipc", () => ({
  errorText: (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e)),
  listen: () => () => {},
  invoke: (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    if (cmd === "fs_get_wsl_info") return Promise.resolve({ available: true, homePath: "/home/ada", rootPath: "/" });
    if (cmd === "fs_read_dir") return String(args.dirPath).endsWith("/new") ? Promise.reject("Directory does not exist: x") : Promise.resolve([]);
    if (cmd === "fs_read_file") return Promise.resolve("first_name,last_name\nAda,Lovelace\n");
    if (cmd === "records_import_csv") return String(args.csv).includes("@") ? Promise.reject("line 2: email: must be an e-mail address") : Promise.resolve({ imported: 1 });
    if (cmd === "fs_trash" && String(args.path).includes("/mnt-fat/")) return Promise.reject("No trash: the file system of /home/ada/Notes/mnt-fat has none");
    return Promise.resolve(true);
  },
}));

const { answerBridgeRequest } = await import("../../bus/bridge-answerer");
const { resetRegistryForTests } = await import("../../bus/registry");
const { Dialogs } = await import("../../shell/Dialogs");
const { dialogs } = await import("../../shell/dialogs");
const { registerVaultCommands } = await import("./commands");
const { activeVault, setActiveVault } = await import("./store");

z.config({ jitless: true });

const CONSENT_MS = 200;
const create = (path: string, timeout_ms = 10000) =>
  answerBridgeRequest({ request_id: "v1", kind: "execute", domain: "data", action: "vfs_create_vault", payload: { path }, timeout_ms });

let root: HTMLElement;
beforeAll(() => {
  resetRegistryForTests();
  registerVaultCommands({ consentMs: CONSENT_MS });
});
beforeEach(() => {
  calls.length = 0;
  localStorage.clear();
  setActiveVault("/home/ada/Notes");
  root = document.createElement("div");
  document.body.append(root);
  render(<Dialogs />, root);
});
afterEach(() => {
  render(null, root);
  root.remove();
});

// Waits for the dialog to show and answers it with the button named `label`.
async function answer(label: "Allow" | "Cancel") {
  await vi.waitFor(() => expect(root.querySelector("[role=alertdialog]")).not.toBeNull());
  const dialog = root.querySelector("[role=alertdialog]")!;
  const button = [...dialog.querySelectorAll("button")].find((b) => b.textContent === label)!;
  button.click();
  return dialog;
}

describe("data:vfs_create_vault", () => {
  it("makes the vault of a folder the person allows, after showing its full path", async () => {
    const asked = create("/home/ada/work/../Projects/Q3 plans/");
    const dialog = await answer("Allow");
    expect(dialog.textContent).toContain("/home/ada/Projects/Q3 plans");
    expect([...dialog.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Cancel", "Allow"]);
    expect(await asked).toEqual({ requestId: "v1", ok: true, statusCode: 200, data: { path: "/home/ada/Projects/Q3 plans", created: false } });
    expect(activeVault.value).toBe("/home/ada/Projects/Q3 plans");
  });

  it("creates a missing folder only once allowed", async () => {
    const asked = create("/home/ada/new");
    await vi.waitFor(() => expect(dialogs.value).toHaveLength(1));
    expect(calls.some((c) => c.cmd === "fs_create_dir")).toBe(false);
    await answer("Allow");
    expect((await asked)?.data).toEqual({ path: "/home/ada/new", created: true });
  });

  it.each([
    ["cancelled", async () => void (await answer("Cancel")), 10000],
    ["unanswered", async () => {}, 10000],
    ["unanswered before the caller stops waiting", async () => {}, 600],
  ])("answers 403 and keeps the vault when %s", async (_name, act, timeout) => {
    const asked = create("/home/ada/Elsewhere", timeout);
    await vi.waitFor(() => expect(dialogs.value).toHaveLength(1));
    await act();
    expect(await asked).toEqual({ requestId: "v1", ok: false, statusCode: 403, error: "The user did not allow this vault" });
    expect(dialogs.value).toHaveLength(0);
    expect(activeVault.value).toBe("/home/ada/Notes");
  });

  it.each([
    ["/", "it is the root folder"],
    ["/home/ada", "it is the home folder"],
    ["/home/ada/Notes/../", "it is the home folder"],
    ["/home", "it holds the home folder"],
    ["/home/ada/.ssh", "it is a hidden folder of home or lies inside one"],
    ["/home/ada/.config/autostart", "it is a hidden folder of home or lies inside one"],
    ["/etc", "it is part of /etc"],
    ["/usr/local/share", "it is part of /usr"],
    ["/var/tmp", "it is part of /var"],
    ["/proc/self/root", "it is part of /proc"],
    ["/sys", "it is part of /sys"],
    ["/dev/shm", "it is part of /dev"],
  ])("never makes %s a vault", async (path, why) => {
    const r = await create(path);
    expect(r).toMatchObject({ ok: false, statusCode: 403 });
    expect(r?.error).toMatch(new RegExp(`cannot be a vault: ${why.replace(/[/.]/g, "\\$&")}$`));
    expect(dialogs.value).toHaveLength(0);
    expect(activeVault.value).toBe("/home/ada/Notes");
  });

  it("asks nothing for the vault that is already open", async () => {
    expect((await create("/home/ada/Notes"))?.ok).toBe(true);
    expect(calls.some((c) => c.cmd === "fs_create_dir")).toBe(false);
  });
});

describe("data:import_csv", () => {
  const load = (payload: object) => answerBridgeRequest({ request_id: "i1", kind: "execute", domain: "data", action: "import_csv", payload });
  const sent = (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);

  it("imports a vault file read through the vault's confinement, handing the store its text", async () => {
    expect(await load({ entity: "contacts", path: "in.csv" })).toMatchObject({ ok: true, statusCode: 200, data: { imported: 1 } });
    expect(sent("fs_read_file")).toEqual([{ filePath: "/home/ada/Notes/in.csv", vaultPath: "/home/ada/Notes" }]);
    expect(sent("records_import_csv")).toEqual([{ entity: "contacts", csv: "first_name,last_name\nAda,Lovelace\n" }]);
  });

  it.each([
    ["a path outside the vault", { entity: "contacts", path: "../../.ssh/id_rsa" }, 403, "Path is outside the active vault"],
    ["an absolute path elsewhere", { entity: "contacts", path: "/etc/passwd" }, 403, "Path is outside the active vault"],
    ["both csv and path", { entity: "contacts", csv: "a\n", path: "in.csv" }, 400, expect.stringContaining("exactly one of csv and path")],
    ["an unknown entity", { entity: "users", csv: "a\n" }, 400, expect.stringContaining("entity")],
    ["a bad line, which the store names", { entity: "contacts", csv: "email\nada@\n" }, 400, "line 2: email: must be an e-mail address"],
  ])("answers %s with %i and reads no file", async (_n, payload, status, error) => {
    expect(await load(payload)).toMatchObject({ ok: false, statusCode: status, error });
    expect(sent("fs_read_file")).toEqual([]);
  });
});

describe("data:vfs_trash", () => {
  const trash = (path: string) => answerBridgeRequest({ request_id: "t1", kind: "execute", domain: "data", action: "vfs_trash", payload: { path }, timeout_ms: 5000 });

  it("trashes a path of the active vault at once, confined to it natively too", async () => {
    const r = await trash("drafts/../old.md");
    expect(r).toMatchObject({ ok: true, statusCode: 200, data: { path: "/home/ada/Notes/old.md", trashed: true } });
    expect(calls.filter((c) => c.cmd === "fs_trash")).toEqual([{ cmd: "fs_trash", args: { path: "/home/ada/Notes/old.md", vaultPath: "/home/ada/Notes" } }]);
    expect(dialogs.value).toHaveLength(0);
  });

  it.each([
    ["../elsewhere.md", 403],
    ["/etc/passwd", 403],
    [".", 403],
    ["mnt-fat/a.md", 409],
  ])("refuses %s with %i", async (path, status) => {
    const r = await trash(path);
    expect(r).toMatchObject({ ok: false, statusCode: status });
    if (status === 403) expect(calls.some((c) => c.cmd === "fs_trash")).toBe(false);
  });
});
