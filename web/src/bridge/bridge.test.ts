import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge, fallbackWindowLabel, installBridge, secondaryPage } from "./index";
import type { HostEvent, TessarynIpc } from "../host/ipc";

type Call = [string, Record<string, unknown> | undefined];

// A recording stand-in for the host's IPC global: answers from a table, or rejects with
// the text given for a command.
function fakeIpc(answers: Record<string, unknown> = {}, failures: Record<string, string> = {}) {
  const calls: Call[] = [];
  const listeners = new Map<string, ((e: HostEvent) => unknown)[]>();
  const ipc: TessarynIpc = {
    label: "main",
    invoke(cmd, args) {
      calls.push([cmd, args]);
      if (cmd in failures) return Promise.reject(failures[cmd]);
      return Promise.resolve(cmd in answers ? answers[cmd] : null);
    },
    listen(event, handler) {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((h) => h !== handler));
    },
  };
  const emit = (event: string, payload: unknown) => (listeners.get(event) ?? []).forEach((h) => h({ event, payload }));
  return { ipc, calls, emit };
}

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  delete window.__TESSARYN_IPC__;
  vi.restoreAllMocks();
});

describe("bridge argument objects", () => {
  const rows: [string, () => unknown, string, Record<string, unknown>][] = [
    ["fs.getWslInfo", () => bridge.fs.getWslInfo(), "fs_get_wsl_info", {}],
    ["fs.readDir", () => bridge.fs.readDir("/v"), "fs_read_dir", { dirPath: "/v" }],
    ["fs.readFile text", () => bridge.fs.readFile("/v/a.md"), "fs_read_file", { filePath: "/v/a.md" }],
    ["fs.readFile base64", () => bridge.fs.readFile("/v/a.png", "base64"), "fs_read_file", { filePath: "/v/a.png", encoding: "base64" }],
    ["fs.writeFile text", () => bridge.fs.writeFile("/v/a.md", "hi"), "fs_write_file", { filePath: "/v/a.md", content: "hi" }],
    ["fs.writeFile binary", () => bridge.fs.writeFile("/v/b", new Uint8Array([0, 255, 1])), "fs_write_file", { filePath: "/v/b", content: "AP8B", encoding: "base64" }],
    ["fs.createDir", () => bridge.fs.createDir("/v/d"), "fs_create_dir", { dirPath: "/v/d" }],
    ["fs.deleteItem", () => bridge.fs.deleteItem("/v/d"), "fs_delete_item", { targetPath: "/v/d" }],
    ["fs.moveItem", () => bridge.fs.moveItem("/a", "/b"), "fs_move_item", { srcPath: "/a", destPath: "/b" }],
    ["fs.watchVault", () => bridge.fs.watchVault("/v"), "fs_watch_vault", { targetPath: "/v" }],
    ["fs.unwatchVault", () => bridge.fs.unwatchVault("/v"), "fs_unwatch_vault", { targetPath: "/v" }],
    ["fs.searchVaultFiles defaults", () => bridge.fs.searchVaultFiles("/v"), "fs_search_vault_files", { vaultPath: "/v", query: "", limit: 50 }],
    ["fs.searchVaultFiles", () => bridge.fs.searchVaultFiles("/v", "plan", 5), "fs_search_vault_files", { vaultPath: "/v", query: "plan", limit: 5 }],
    ["fs.scanVaultFiles", () => bridge.fs.scanVaultFiles("/v"), "fs_search_vault_files", { vaultPath: "/v", query: "", limit: 50 }],
    ["terminal.createSession", () => bridge.terminal.createSession("/tmp", "bash"), "terminal_create_session", { cwd: "/tmp", shellType: "bash", shell_type: "bash" }],
    ["terminal.createSession no target", () => bridge.terminal.createSession(), "terminal_create_session", {}],
    ["terminal.killSession", () => bridge.terminal.killSession("s1"), "terminal_kill_session", { sessionId: "s1" }],
    ["terminal.killAllSessions default", () => bridge.terminal.killAllSessions(), "terminal_kill_all_sessions", { allWindows: false, all_windows: false }],
    ["terminal.killAllSessions", () => bridge.terminal.killAllSessions(true), "terminal_kill_all_sessions", { allWindows: true, all_windows: true }],
    ["terminal.renameSession", () => bridge.terminal.renameSession("s1", "build"), "terminal_rename_session", { sessionId: "s1", name: "build" }],
    ["terminal.sendInput", () => bridge.terminal.sendInput("s1", "ls\n"), "terminal_send_input", { sessionId: "s1", data: "ls\n" }],
    ["terminal.resize", () => bridge.terminal.resize("s1", 80, 24), "terminal_resize", { sessionId: "s1", cols: 80, rows: 24 }],
    ["auth.getTokens", () => bridge.auth.getTokens(), "auth_get_tokens", {}],
    ["auth.setTokens", () => bridge.auth.setTokens("a", "r"), "auth_set_tokens", { accessToken: "a", refreshToken: "r", access_token: "a", refresh_token: "r" }],
    ["auth.clearTokens", () => bridge.auth.clearTokens(), "auth_clear_tokens", {}],
    ["gateway.getKey", () => bridge.gateway.getKey(), "gateway_get_key", {}],
    ["gateway.setKey", () => bridge.gateway.setKey("k"), "gateway_set_key", { key: "k" }],
    ["gateway.clearKey", () => bridge.gateway.clearKey(), "gateway_clear_key", {}],
    ["gateway.getPort", () => bridge.gateway.getPort(), "gateway_get_port", {}],
    ["gateway.setPort number", () => bridge.gateway.setPort(9000), "gateway_set_port", { port: 9000 }],
    ["gateway.setPort string", () => bridge.gateway.setPort(" 9001 "), "gateway_set_port", { port: 9001 }],
    ["gateway.clearPort", () => bridge.gateway.clearPort(), "gateway_set_port", { port: 8650 }],
    ["installer.checkCommand", () => bridge.installer.checkCommand("git --version", "macos"), "installer_check_command", { command: "git --version", targetOs: "macos", target_os: "macos" }],
    ["installer.runInstall no target", () => bridge.installer.runInstall("x"), "installer_run_install", { command: "x" }],
    ["installer.writeLog", () => bridge.installer.writeLog("line"), "installer_write_log", { line: "line" }],
    ["installer.getDiagnostics", () => bridge.installer.getDiagnostics("linux"), "installer_get_diagnostics", { targetOs: "linux", target_os: "linux" }],
    ["ports.list", () => bridge.ports.list("linux"), "ports_list", { targetOs: "linux", target_os: "linux" }],
    ["ports.stop", () => bridge.ports.stop(42), "ports_stop", { pid: 42 }],
    ["openExternal", () => bridge.openExternal("https://x.example"), "ports_open_external", { url: "https://x.example" }],
    ["shell.openPath", () => bridge.shell.openPath("/home/u/a.pdf"), "ports_open_external", { url: "/home/u/a.pdf" }],
    ["tzagent.runRequest", () => bridge.tzagent.runRequest({ chat_id: "c", url: "http://127.0.0.1:1/v1/runs", body: {} }), "tzagent_run_request", { data: { chat_id: "c", url: "http://127.0.0.1:1/v1/runs", body: {} } }],
    ["tzagent.abortRun", () => bridge.tzagent.abortRun("c"), "tzagent_abort_run", { chatId: "c" }],
    ["window.createWindow defaults", () => bridge.window.createWindow(), "window_create", { title: "Tessaryn", width: 1400, height: 900 }],
    ["window.createWindow pop-out", () => bridge.window.createWindow({ uri: "/records", popout: true }), "window_create", { uri: "/records", title: "Tessaryn", width: 1100, height: 750 }],
    ["window.createWindow", () => bridge.window.createWindow({ path: "/x", title: "T", width: 10, height: 20 }), "window_create", { path: "/x", title: "T", width: 10, height: 20 }],
    ["window.listWindows", () => bridge.window.listWindows(), "window_list_labels", {}],
    ["window.setTitle label", () => bridge.window.setTitle("Hi", "w2"), "window_set_title", { label: "w2", title: "Hi" }],
    ["window.setTitle current", () => bridge.window.setTitle("Hi"), "window_set_title", { label: "main", title: "Hi" }],
    ["commandBus.reply", () => bridge.commandBus.reply({ requestId: "r", ok: true, statusCode: 200, data: 1 }), "command_bus_reply", { requestId: "r", ok: true, statusCode: 200, data: 1, error: undefined }],
    ["commandBus.setEnabled", () => bridge.commandBus.setEnabled(true), "command_bus_set_enabled", { enabled: true }],
    ["commandBus.getInfo", () => bridge.commandBus.getInfo(), "command_bus_get_info", {}],
  ];

  it.each(rows)("%s", async (_name, call, cmd, args) => {
    const fake = fakeIpc({ window_create: "tessaryn-win-1-abcdef01", ports_open_external: true });
    window.__TESSARYN_IPC__ = fake.ipc;
    await call();
    await Promise.resolve();
    expect(fake.calls[0]).toEqual([cmd, args]);
  });
});

describe("operating-system target", () => {
  const cases: [string, Record<string, string>, unknown][] = [
    ["none stored", {}, {}],
    ["active target", { "tessaryn:active_os_target": "linux" }, { targetOs: "linux", target_os: "linux" }],
    ["install target when active unset", { "tessaryn:install_selected_target": "windows" }, { targetOs: "windows", target_os: "windows" }],
    ["active wins", { "tessaryn:active_os_target": "macos", "tessaryn:install_selected_target": "windows" }, { targetOs: "macos", target_os: "macos" }],
  ];
  it.each(cases)("installer: %s", async (_n, stored, expected) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    const fake = fakeIpc();
    window.__TESSARYN_IPC__ = fake.ipc;
    await bridge.installer.getDiagnostics();
    expect(fake.calls[0]).toEqual(["installer_get_diagnostics", expected]);
  });

  it("ports read only the active target", async () => {
    localStorage.setItem("tessaryn:install_selected_target", "windows");
    const fake = fakeIpc();
    window.__TESSARYN_IPC__ = fake.ipc;
    await bridge.ports.list();
    localStorage.setItem("tessaryn:active_os_target", "linux");
    await bridge.ports.stop(7);
    expect(fake.calls).toEqual([
      ["ports_list", {}],
      ["ports_stop", { pid: 7, targetOs: "linux", target_os: "linux" }],
    ]);
  });

  it("a terminal gets shell type wsl only when the target is linux and none is given", async () => {
    const fake = fakeIpc();
    window.__TESSARYN_IPC__ = fake.ipc;
    await bridge.terminal.createSession("/w");
    localStorage.setItem("tessaryn:active_os_target", "linux");
    await bridge.terminal.createSession("/w");
    await bridge.terminal.createSession("/w", "zsh");
    expect(fake.calls.map((c) => c[1])).toEqual([
      { cwd: "/w" },
      { cwd: "/w", shellType: "wsl", shell_type: "wsl" },
      { cwd: "/w", shellType: "zsh", shell_type: "zsh" },
    ]);
  });
});

describe("failure rules", () => {
  it("pass-through families reject with the host's text", async () => {
    const fake = fakeIpc({}, { fs_read_dir: "No such file or directory (os error 2)", auth_get_tokens: "boom", gateway_set_port: "bad port", installer_write_log: "x", ports_list: "lsof missing" });
    window.__TESSARYN_IPC__ = fake.ipc;
    await expect(bridge.fs.readDir("/nope")).rejects.toBe("No such file or directory (os error 2)");
    await expect(bridge.auth.getTokens()).rejects.toBe("boom");
    await expect(bridge.gateway.setPort(1)).rejects.toBe("bad port");
    await expect(bridge.installer.writeLog("l")).rejects.toBe("x");
    await expect(bridge.ports.list()).rejects.toBe("lsof missing");
  });

  it("other calls answer neutral values", async () => {
    const failures = Object.fromEntries(
      ["terminal_create_session", "terminal_kill_session", "terminal_kill_all_sessions", "window_list_labels", "command_bus_get_info", "command_bus_reply", "window_set_title"].map((c) => [c, "nope"]),
    );
    window.__TESSARYN_IPC__ = fakeIpc({}, failures).ipc;
    expect(await bridge.terminal.createSession()).toBeNull();
    expect(await bridge.terminal.killSession("s")).toBe(false);
    expect(await bridge.terminal.killAllSessions()).toBe(0);
    expect(await bridge.window.listWindows()).toEqual([]);
    expect(await bridge.commandBus.getInfo()).toBeNull();
    expect(await bridge.commandBus.reply({ requestId: "r", ok: true })).toBe(false);
    expect(await bridge.window.setTitle("t")).toBe(false);
    expect(() => bridge.terminal.sendInput("s", "x")).not.toThrow();
  });

  it("readDir maps entries and treats a non-array as empty", async () => {
    window.__TESSARYN_IPC__ = fakeIpc({ fs_read_dir: [{ name: "a", path: "/a", is_directory: true }, { name: "b", path: "/b", isDirectory: false }] }).ipc;
    expect(await bridge.fs.readDir("/")).toEqual([
      { name: "a", path: "/a", isDirectory: true },
      { name: "b", path: "/b", isDirectory: false },
    ]);
    window.__TESSARYN_IPC__ = fakeIpc({ fs_read_dir: { not: "a list" } }).ipc;
    expect(await bridge.fs.readDir("/")).toEqual([]);
  });

  it("listWindows turns a non-array into an empty list", async () => {
    window.__TESSARYN_IPC__ = fakeIpc({ window_list_labels: "main" }).ipc;
    expect(await bridge.window.listWindows()).toEqual([]);
  });

  it("openExternal falls back to the opener when the ports command answers false", async () => {
    const fake = fakeIpc({ ports_open_external: false, host_opener_open_url: null });
    window.__TESSARYN_IPC__ = fake.ipc;
    expect(await bridge.openExternal("https://x.example")).toBe(true);
    expect(fake.calls.map((c) => c[0])).toEqual(["ports_open_external", "host_opener_open_url"]);
  });
});

describe("window fallback", () => {
  it("opens the window through the host when window_create gives no label", async () => {
    const fake = fakeIpc({ window_create: null, host_window_create: "tessaryn-win-9-abcd" });
    window.__TESSARYN_IPC__ = fake.ipc;
    expect(await bridge.window.createWindow({ uri: "/records/contacts", title: "Sales" })).toBe("tessaryn-win-9-abcd");
    const [cmd, args] = fake.calls[1]!;
    expect(cmd).toBe("host_window_create");
    expect(args).toMatchObject({
      url: "index.html?uri=%2Frecords%2Fcontacts&window=secondary",
      title: "Sales",
      width: 1400,
      height: 900,
      decorations: false,
    });
    expect(String(args?.label)).toMatch(/^tessaryn-win-\d+-[0-9a-z]{4}$/);
  });

  it("builds labels and pages as the window manager does", () => {
    expect(fallbackWindowLabel(1700000000000, () => 0.999)).toBe("tessaryn-win-1700000000000-zzzz");
    expect(secondaryPage(undefined)).toBe("index.html?window=secondary");
    expect(secondaryPage("/")).toBe("index.html?window=secondary");
    expect(secondaryPage("/a b")).toBe("index.html?uri=%2Fa%20b&window=secondary");
  });
});

describe("events and installation", () => {
  it("passes terminal events with either id key", () => {
    const fake = fakeIpc();
    window.__TESSARYN_IPC__ = fake.ipc;
    const seen: unknown[] = [];
    const off = bridge.terminal.onData((id, data) => void seen.push([id, data]));
    fake.emit("terminal:data", { sessionId: "s1", data: "a" });
    fake.emit("terminal:data", { session_id: "s2", data: "b" });
    off();
    fake.emit("terminal:data", { sessionId: "s3", data: "c" });
    expect(seen).toEqual([
      ["s1", "a"],
      ["s2", "b"],
    ]);
  });

  it("installs under three names, not without the host or over another bridge", () => {
    expect(installBridge()).toBe(false);
    window.__TESSARYN_IPC__ = fakeIpc().ipc;
    expect(installBridge()).toBe(true);
    expect(window.electron).toBe(window.desktop);
    expect(window.desktopBridge).toBe(window.desktop);
    expect(installBridge()).toBe(false);
  });
});
