// The bridge object: one object published as window.electron, window.desktop and
// window.desktopBridge, through which the interface reaches every native command with
// the exact argument objects the native side expects.
//
// Failure rules: the plain pass-through families (fs, auth, gateway, installer, ports)
// reject with the host's error text; every other call catches its failure, logs it to the
// console and answers a neutral value (null, false or an empty list).
import type {
  AuthTokens,
  CommandBusInfo,
  CommandResult,
  Commands,
  InstallerDiagnostics,
  ProcessItem,
  SearchFileResult,
  WslFilesystemInfo,
} from "../host/commands";
import type { Events } from "../host/events";
import { RUN_EVENTS } from "../host/events";
import { errorText, hasHost, invoke, listen, windowLabel } from "../host/ipc";
import { openExternal } from "../host/opener";
import { activeOsTarget, osTarget } from "../store/keys";
import { updater } from "./updater";

export interface BridgeFileEntry {
  name: string;
  path: string;
  isDirectory: boolean;
}

export interface CreateWindowOptions {
  uri?: string;
  path?: string;
  title?: string;
  width?: number;
  height?: number;
  // A pop-out of one screen or record opens smaller.
  popout?: boolean;
}

export const DEFAULT_WINDOW = { title: "Tessaryn", width: 1400, height: 900 } as const;
export const POPOUT_WINDOW = { width: 1100, height: 750 } as const;
export const DEFAULT_GATEWAY_PORT = 8650;
export const DEFAULT_SEARCH_LIMIT = 50;

// Neutral-value wrapper for the families that never throw.
async function quiet<T, N>(what: string, p: () => Promise<T>, neutral: N): Promise<T | N> {
  try {
    return await p();
  } catch (e) {
    console.error(`[bridge] ${what} failed: ${errorText(e)}`);
    return neutral;
  }
}

// Drops absent values so that optional keys are left out rather than sent as null.
function defined<T extends Record<string, unknown>>(o: T): T {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(o)) if (v !== undefined && v !== null) out[k] = v;
  return out as T;
}

function targetArgs(os: string | undefined | null, fallback: () => string | null) {
  const target = os ?? fallback() ?? undefined;
  return defined({ targetOs: target, target_os: target });
}

function toBase64(bytes: Uint8Array): string {
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

export function secondaryPage(route: string | undefined | null): string {
  const r = route?.trim();
  if (!r || r === "/") return "index.html?window=secondary";
  return `index.html?uri=${encodeURIComponent(r)}&window=secondary`;
}

export function fallbackWindowLabel(now = Date.now(), random = Math.random): string {
  let suffix = "";
  for (let i = 0; i < 4; i++) suffix += Math.floor(random() * 36).toString(36);
  return `tessaryn-win-${now}-${suffix}`;
}

function subscribe<K extends keyof Events>(event: K, cb: (payload: Events[K]) => void | Promise<void>): () => void {
  return listen(event, cb);
}

export const bridge = {
  isDesktop: true,
  platform: "linux",

  fs: {
    getWslInfo: (): Promise<WslFilesystemInfo> => invoke("fs_get_wsl_info", {}),
    async readDir(dir: string): Promise<BridgeFileEntry[]> {
      const result: unknown = await invoke("fs_read_dir", { dirPath: dir });
      if (!Array.isArray(result)) return [];
      return result.map((e: Record<string, unknown>) => ({
        name: String(e.name ?? ""),
        path: String(e.path ?? ""),
        isDirectory: Boolean(e.isDirectory ?? e.is_directory ?? false),
      }));
    },
    readFile: (path: string, encoding?: string): Promise<string> =>
      invoke("fs_read_file", defined({ filePath: path, encoding })),
    writeFile(path: string, content: string | Uint8Array | ArrayBuffer, encoding?: string): Promise<boolean> {
      if (typeof content !== "string") {
        const bytes = content instanceof Uint8Array ? content : new Uint8Array(content);
        return invoke("fs_write_file", { filePath: path, content: toBase64(bytes), encoding: "base64" });
      }
      return invoke("fs_write_file", defined({ filePath: path, content, encoding }));
    },
    createDir: (dir: string): Promise<boolean> => invoke("fs_create_dir", { dirPath: dir }),
    deleteItem: (path: string): Promise<boolean> => invoke("fs_delete_item", { targetPath: path }),
    moveItem: (src: string, dest: string): Promise<boolean> => invoke("fs_move_item", { srcPath: src, destPath: dest }),
    watchVault: (path: string): Promise<boolean> => invoke("fs_watch_vault", { targetPath: path }),
    unwatchVault: (path: string): Promise<boolean> => invoke("fs_unwatch_vault", { targetPath: path }),
    searchVaultFiles: (vault: string, query?: string, limit?: number): Promise<SearchFileResult[]> =>
      invoke("fs_search_vault_files", { vaultPath: vault, query: query ?? "", limit: limit ?? DEFAULT_SEARCH_LIMIT }),
    scanVaultFiles: (vault: string, limit?: number): Promise<SearchFileResult[]> =>
      invoke("fs_search_vault_files", { vaultPath: vault, query: "", limit: limit ?? DEFAULT_SEARCH_LIMIT }),
    onVaultChanged: (cb: () => void) => subscribe("fs:vault-changed", () => cb()),
  },

  terminal: {
    createSession(cwd?: string, shellType?: string): Promise<string | null> {
      let shell = shellType;
      if (shell === undefined && osTarget() === "linux") shell = "wsl";
      return quiet(
        "terminal.createSession",
        () => invoke("terminal_create_session", defined({ cwd, shellType: shell, shell_type: shell })),
        null,
      );
    },
    killSession: (id: string): Promise<boolean> =>
      quiet("terminal.killSession", () => invoke("terminal_kill_session", { sessionId: id }), false),
    killAllSessions: (all?: boolean): Promise<number> =>
      quiet(
        "terminal.killAllSessions",
        () => invoke("terminal_kill_all_sessions", { allWindows: all ?? false, all_windows: all ?? false }),
        0,
      ),
    renameSession: (id: string, name: string): Promise<boolean> =>
      quiet("terminal.renameSession", () => invoke("terminal_rename_session", { sessionId: id, name }), false),
    sendInput(id: string, data: string): void {
      void quiet("terminal.sendInput", () => invoke("terminal_send_input", { sessionId: id, data }), null);
    },
    resize(id: string, cols: number, rows: number): void {
      void quiet("terminal.resize", () => invoke("terminal_resize", { sessionId: id, cols, rows }), null);
    },
    onData: (cb: (sessionId: string, data: string) => void | Promise<void>) =>
      subscribe("terminal:data", (p) => cb(p.sessionId ?? p.session_id ?? "", p.data)),
    onExit: (cb: (sessionId: string) => void) =>
      subscribe("terminal:exit", (p) => cb(p.sessionId ?? p.session_id ?? "")),
  },

  auth: {
    getTokens: (): Promise<AuthTokens | null> => invoke("auth_get_tokens", {}),
    setTokens: (access: string, refresh?: string): Promise<boolean> =>
      invoke(
        "auth_set_tokens",
        defined({ accessToken: access, refreshToken: refresh, access_token: access, refresh_token: refresh }),
      ),
    clearTokens: (): Promise<boolean> => invoke("auth_clear_tokens", {}),
  },

  gateway: {
    getKey: (): Promise<string | null> => invoke("gateway_get_key", {}),
    setKey: (key: string): Promise<boolean> => invoke("gateway_set_key", { key }),
    clearKey: (): Promise<boolean> => invoke("gateway_clear_key", {}),
    getPort: (): Promise<number> => invoke("gateway_get_port", {}),
    setPort(port: number | string): Promise<boolean> {
      const n = typeof port === "string" ? Number.parseInt(port.trim(), 10) : port;
      return invoke("gateway_set_port", { port: n });
    },
    clearPort: (): Promise<boolean> => invoke("gateway_set_port", { port: DEFAULT_GATEWAY_PORT }),
    onKeyChanged: (cb: () => void) => subscribe("gateway:key-changed", () => cb()),
  },

  installer: {
    checkCommand: (command: string, os?: string): Promise<CommandResult> =>
      invoke("installer_check_command", { command, ...targetArgs(os, osTarget) }),
    runInstall: (command: string, os?: string): Promise<CommandResult> =>
      invoke("installer_run_install", { command, ...targetArgs(os, osTarget) }),
    writeLog: (line: string): Promise<boolean> => invoke("installer_write_log", { line }),
    getDiagnostics: (os?: string): Promise<InstallerDiagnostics> =>
      invoke("installer_get_diagnostics", targetArgs(os, osTarget)),
  },

  ports: {
    list: (os?: string): Promise<ProcessItem[]> => invoke("ports_list", targetArgs(os, activeOsTarget)),
    stop: (pid: number, os?: string): Promise<boolean> =>
      invoke("ports_stop", { pid, ...targetArgs(os, activeOsTarget) }),
  },

  // Opens an address in the default application (see host/opener.ts for the fallbacks).
  openExternal: (url: string): Promise<boolean> => openExternal(url),

  shell: {
    async openPath(path: string): Promise<boolean> {
      const viaPorts = await quiet("shell.openPath", () => invoke("ports_open_external", { url: path }), false);
      if (viaPorts) return true;
      return quiet("shell.openPath (opener)", () => invoke("host_opener_reveal_path", { path }).then(() => true), false);
    },
    openExternal: (url: string): Promise<boolean> => bridge.openExternal(url),
  },

  tzagent: {
    runRequest(request: Commands["tzagent_run_request"]["args"]["data"]): void {
      void quiet("tzagent.runRequest", () => invoke("tzagent_run_request", { data: request }), null);
    },
    abortRun(chatId: string): void {
      void quiet("tzagent.abortRun", () => invoke("tzagent_abort_run", { chatId }), false);
    },
    // Every run event, whole, to one handler (the chat view).
    onEvent(cb: (event: string, payload: unknown) => void | Promise<void>): () => void {
      const offs = RUN_EVENTS.map((name) => subscribe(name, (p) => cb(name, p)));
      return () => offs.forEach((off) => off());
    },
  },

  window: {
    async createWindow(opts: CreateWindowOptions = {}): Promise<string | null> {
      const size = opts.popout ? POPOUT_WINDOW : DEFAULT_WINDOW;
      const title = opts.title ?? DEFAULT_WINDOW.title;
      const width = opts.width ?? size.width;
      const height = opts.height ?? size.height;
      const label = await quiet(
        "window.createWindow",
        () => invoke("window_create", defined({ uri: opts.uri, path: opts.path, title, width, height })),
        null,
      );
      if (typeof label === "string" && label !== "") return label;
      // The window manager gave no window: open one through the host's own window API.
      const fallback = fallbackWindowLabel();
      return quiet(
        "window.createWindow (host)",
        () =>
          invoke("host_window_create", {
            label: fallback,
            url: secondaryPage(opts.uri ?? opts.path),
            title,
            width,
            height,
            decorations: false,
          }),
        null,
      );
    },
    async listWindows(): Promise<string[]> {
      const labels: unknown = await quiet("window.listWindows", () => invoke("window_list_labels", {}), []);
      return Array.isArray(labels) ? (labels as string[]) : [];
    },
    async setTitle(title: string, label?: string): Promise<boolean> {
      const target = label ?? windowLabel();
      if (label === undefined) {
        document.dispatchEvent(new CustomEvent("tessaryn:window-title", { detail: { title } }));
      }
      return quiet("window.setTitle", () => invoke("window_set_title", { label: target, title }), false);
    },
    label: (): string => windowLabel(),
  },

  commandBus: {
    reply: (r: { requestId: string; ok: boolean; statusCode?: number; data?: unknown; error?: string }): Promise<boolean> =>
      quiet(
        "commandBus.reply",
        () =>
          invoke("command_bus_reply", {
            requestId: r.requestId,
            ok: r.ok,
            statusCode: r.statusCode,
            data: r.data,
            error: r.error,
          }),
        false,
      ),
    setEnabled: (flag: boolean): Promise<CommandBusInfo | null> =>
      quiet("commandBus.setEnabled", () => invoke("command_bus_set_enabled", { enabled: flag }), null),
    getInfo: (): Promise<CommandBusInfo | null> =>
      quiet("commandBus.getInfo", () => invoke("command_bus_get_info", {}), null),
    onRequest: (cb: (request: Events["desktop-command-bus-request"]) => void | Promise<void>) =>
      subscribe("desktop-command-bus-request", cb),
  },
  updater,
};

export type Bridge = typeof bridge;

declare global {
  interface Window {
    electron?: unknown;
    desktop?: unknown;
    desktopBridge?: unknown;
  }
}

// Publishes the bridge unless the host's IPC global is missing or another desktop bridge
// already occupies window.electron. Answers whether it was installed.
export function installBridge(): boolean {
  if (!hasHost() || window.electron !== undefined) return false;
  const frozen = Object.freeze(bridge);
  for (const name of ["electron", "desktop", "desktopBridge"] as const) {
    Object.defineProperty(window, name, { value: frozen, configurable: false, enumerable: false, writable: false });
  }
  return true;
}
