// The terminal sessions of this window: one xterm.js emulator per session, fed by the
// host's "terminal:data" events and typing into terminal_send_input. Emulators live as
// long as their tab, not as long as the screen, so a session keeps its scroll-back and
// output while the user is on another screen.
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";

import { errorText, invoke, listen } from "../../host/ipc";
import { openExternal } from "../../host/opener";
import { toast } from "../../shell/toast";
import { getString, KEYS } from "../../store/keys";
import { FloodFrames, InputQueue, isSignalKey, OutputFeed, OutputRouter, QuietOutputRender } from "./flow";
import { screenText, type ScreenText } from "./screen";
import { DEFAULT_FONT_SIZE, terminalKeyAction, zoomed, type TerminalKeyAction } from "./keys";
import { activeSessionId, cwdFromOsc7, tabs, updateTab } from "./state";
import { onThemeChange, terminalTheme } from "./theme";

// "dom" forces the DOM renderer; anything else uses WebGL2 where the engine has it.
const RENDERER_KEY = "tessaryn:terminal-renderer";
const FONT_SIZE_KEY = "tessaryn:terminal-font-size";
const RESIZE_DEBOUNCE_MS = 60;
// The shell's directory is read once its output has been quiet this long after a command.
const CWD_QUIET_MS = 300;

export type PaneCommand = Exclude<TerminalKeyAction, "shell" | "app" | "copy" | "paste" | "zoom-in" | "zoom-out" | "zoom-reset">;

function webgl2Available(): boolean {
  try {
    const canvas = document.createElement("canvas");
    return canvas.getContext("webgl2") !== null;
  } catch {
    return false;
  }
}

// The emulator's frame scheduler and write queue, which it does not expose: reached for to
// draw quiet output at once and to pace a flood's frames (flow.ts). When their shape is
// not the one expected, drawing is left to the emulator's own frames as before.
interface FrameScheduler {
  _animationFrame?: number;
  _innerRefresh?: () => void;
  refresh?: (start: number | undefined, end: number | undefined, count: number) => void;
}

interface EmulatorInternals {
  _core?: {
    _renderService?: { _renderDebouncer?: FrameScheduler };
    _writeBuffer?: { _writeBuffer?: unknown[]; _bufferOffset?: number };
  };
}

function frameScheduler(term: Terminal): FrameScheduler | undefined {
  return (term as unknown as EmulatorInternals)._core?._renderService?._renderDebouncer;
}

// Draws now the rows the emulator would draw in its next animation frame, and cancels
// that frame's drawing.
function renderPendingRows(term: Terminal): void {
  const frames = frameScheduler(term);
  if (!frames || typeof frames._innerRefresh !== "function" || frames._animationFrame === undefined) return;
  cancelAnimationFrame(frames._animationFrame);
  frames._innerRefresh();
}

// Routes the emulator's requests for a frame through `pacer`. Answers whether it could.
function paceFrames(term: Terminal, pacer: FloodFrames): boolean {
  const frames = frameScheduler(term);
  if (!frames || typeof frames.refresh !== "function") return false;
  frames.refresh = pacer.refresh.bind(pacer);
  return true;
}

// Whether the emulator holds written chunks it has not started to parse (while it parses
// one, that one is not counted): output written to it other than through the view's feed,
// which counts its own.
function emulatorBacklog(term: Terminal): boolean {
  const writes = (term as unknown as EmulatorInternals)._core?._writeBuffer;
  if (!writes || !Array.isArray(writes._writeBuffer) || typeof writes._bufferOffset !== "number") return false;
  return writes._writeBuffer.length - writes._bufferOffset > 1;
}

async function writeClipboard(text: string): Promise<void> {
  try {
    await invoke("host_clipboard_write_text", { text });
    return;
  } catch {
    // Older hosts: the page's own clipboard.
  }
  await navigator.clipboard.writeText(text);
}

async function readClipboard(): Promise<string> {
  try {
    return await invoke("host_clipboard_read_text", {});
  } catch {
    return navigator.clipboard.readText();
  }
}

export class TerminalView {
  readonly element: HTMLDivElement;
  readonly term: Terminal;
  readonly search = new SearchAddon();
  readonly #fit = new FitAddon();
  readonly #feed: OutputFeed;
  readonly #input: InputQueue;
  #frames: FloodFrames | null = null;
  #opened = false;
  #sentSize = "";
  #resizeTimer: ReturnType<typeof setTimeout> | null = null;
  #cwdTimer: ReturnType<typeof setTimeout> | null = null;
  // Whether to read the shell's directory when the output next goes quiet: at the start
  // and after each Enter, unless the shell reports it itself (OSC 7).
  #cwdDue = true;
  #cwdReported = false;
  exited = false;

  constructor(
    readonly sessionId: string,
    private readonly manager: TerminalManager,
  ) {
    this.element = document.createElement("div");
    this.element.className = "terminal-view";
    this.element.dataset.sessionId = sessionId;
    this.term = new Terminal({
      allowProposedApi: true,
      fontFamily: '"DejaVu Sans Mono", "Source Code Pro", monospace',
      fontSize: manager.fontSize,
      scrollback: 10000,
      cursorBlink: true,
      theme: terminalTheme(),
      macOptionIsMeta: false,
      rightClickSelectsWord: false,
    });
    this.term.loadAddon(this.#fit);
    this.term.loadAddon(this.search);
    this.term.loadAddon(new Unicode11Addon());
    this.term.unicode.activeVersion = "11";
    this.term.loadAddon(new WebLinksAddon((event, uri) => {
      event.preventDefault();
      void openExternal(uri).then((ok) => ok || toast.error(`Could not open ${uri}`, { command: "ports_open_external", args: { url: uri } }));
    }));
    this.#input = new InputQueue(
      (data) => invoke("terminal_send_input", { sessionId, data }),
      (e) => {
        if (!this.exited) console.warn("terminal input failed", errorText(e));
      },
    );
    const quiet = new QuietOutputRender(() => renderPendingRows(this.term));
    this.#feed = new OutputFeed((data, parsed) =>
      this.term.write(data, () => {
        // This chunk still counts as unparsed until `parsed` runs.
        quiet.parsed(data.length, this.#feed.queuedBytes > 0 || this.#feed.unparsedBytes > data.length);
        parsed();
      }),
    );
    this.term.onData((data) => {
      // An interrupt on the normal screen drops the output still queued for the emulator,
      // so the "^C" and the prompt follow at once. Full-screen programs (the alternate
      // screen) take Ctrl+C as a key, and their output is kept whole.
      if (isSignalKey(data) && this.term.buffer.active.type === "normal") this.#feed.discardQueued();
      if (data.includes("\r")) this.#cwdDue = true;
      this.#input.push(data);
    });
    this.term.onBinary((data) => this.#input.push(data));
    this.term.onResize(() => this.#scheduleResize());
    // The tab is named by what runs: the program's title, else the working directory.
    this.term.onTitleChange((title) => updateTab(sessionId, { programTitle: title.trim() }));
    this.term.parser.registerOscHandler(7, (data) => {
      const cwd = cwdFromOsc7(data);
      if (cwd) {
        this.#cwdReported = true;
        updateTab(sessionId, { cwd });
      }
      return true;
    });
    this.term.attachCustomKeyEventHandler((ev) => this.#onKey(ev));
    // Keys the shell gets never reach the interface's own shortcuts.
    this.element.addEventListener("keydown", (ev) => {
      if (terminalKeyAction(ev) === "shell") ev.stopPropagation();
    });
  }

  // Writes a chunk of output; `done` runs once the emulator has parsed it (or it was
  // dropped by an interrupt).
  write(data: string, done: () => void): void {
    this.#feed.write(data, done);
    if (this.#cwdDue && !this.#cwdReported) this.#scheduleCwd();
  }

  #scheduleCwd(): void {
    if (this.#cwdTimer !== null) clearTimeout(this.#cwdTimer);
    this.#cwdTimer = setTimeout(() => {
      this.#cwdTimer = null;
      this.#cwdDue = false;
      if (this.exited || this.#cwdReported) return;
      invoke("terminal_get_cwd", { sessionId: this.sessionId }).then(
        (cwd) => {
          if (typeof cwd === "string" && !this.#cwdReported) updateTab(this.sessionId, { cwd });
        },
        () => {},
      );
    }, CWD_QUIET_MS);
  }

  // The host marked where the user interrupted the program: what is still queued was
  // written before that.
  interrupted(): void {
    this.#feed.discardQueued();
  }

  get backlog(): { queued: number; unparsed: number } {
    return { queued: this.#feed.queuedBytes, unparsed: this.#feed.unparsedBytes };
  }

  markExited(): void {
    if (this.exited) return;
    this.exited = true;
    this.#input.close();
    // After whatever output is still queued.
    this.#feed.write("\r\n\x1b[2m[Process exited]\x1b[0m\r\n", () => {});
  }

  // Opens the emulator the first time its element is in the document.
  attach(): void {
    if (!this.#opened) {
      this.#opened = true;
      this.term.open(this.element);
      this.#paceFloods();
      if (getString(RENDERER_KEY) !== "dom" && webgl2Available()) void this.#loadWebgl();
    }
    this.fit();
  }

  // A flood (output waiting for the emulator, in its own queue or in this view's) is drawn
  // as often as its frames' cost allows (FloodFrames); everything else in the next frame.
  #paceFloods(): void {
    const scheduler = frameScheduler(this.term);
    const request = scheduler?.refresh?.bind(scheduler);
    if (!request) return;
    const frames = new FloodFrames(
      request,
      () => this.#feed.queuedBytes > 0 || this.#feed.unparsedBytes > 0 || emulatorBacklog(this.term),
    );
    if (!paceFrames(this.term, frames)) return;
    this.#frames = frames;
    this.term.onRender(() => {
      frames.drawn();
      setTimeout(() => frames.settled(), 0);
    });
    this.term.onWriteParsed(() => frames.parsed());
  }

  async #loadWebgl(): Promise<void> {
    try {
      const { WebglAddon } = await import("@xterm/addon-webgl");
      const addon = new WebglAddon();
      addon.onContextLoss(() => addon.dispose()); // back to the DOM renderer
      this.term.loadAddon(addon);
    } catch (e) {
      console.warn("WebGL renderer unavailable, using the DOM renderer", e);
    }
  }

  fit(): void {
    if (!this.#opened || this.element.offsetParent === null) return;
    try {
      this.#fit.fit();
    } catch {
      // A pane without a size (hidden) keeps its current geometry.
    }
    this.#scheduleResize();
  }

  focus(): void {
    this.term.focus();
  }

  setFontSize(size: number): void {
    this.term.options.fontSize = size;
    // The new cell size is measured on the next frame; fit after it.
    requestAnimationFrame(() => requestAnimationFrame(() => this.fit()));
  }

  applyTheme(): void {
    this.term.options.theme = terminalTheme();
    // The WebGL renderer keeps glyphs drawn in the old colours until told otherwise.
    this.term.clearTextureAtlas();
    this.term.refresh(0, this.term.rows - 1);
    // After the view has been out of the document and back, a repaint asked for in the
    // same task can be left unshown; ask again on the next frame.
    requestAnimationFrame(() => this.term.refresh(0, this.term.rows - 1));
  }

  #scheduleResize(): void {
    if (this.#resizeTimer !== null) clearTimeout(this.#resizeTimer);
    this.#resizeTimer = setTimeout(() => {
      this.#resizeTimer = null;
      const size = `${this.term.cols}x${this.term.rows}`;
      if (this.exited || size === this.#sentSize) return;
      this.#sentSize = size;
      invoke("terminal_resize", { sessionId: this.sessionId, cols: this.term.cols, rows: this.term.rows }).catch(() => {});
    }, RESIZE_DEBOUNCE_MS);
  }

  #onKey(ev: KeyboardEvent): boolean {
    const action = terminalKeyAction(ev);
    if (action === "shell") return true;
    if (action === "app") return false;
    if (ev.type === "keydown") {
      ev.preventDefault();
      ev.stopPropagation();
      void this.manager.handleKey(this, action);
    }
    return false;
  }

  async copySelection(): Promise<void> {
    const text = this.term.getSelection();
    if (!text) return;
    try {
      await writeClipboard(text);
    } catch (e) {
      toast.error(`Copy failed: ${errorText(e)}`);
    }
  }

  async paste(): Promise<void> {
    try {
      const text = await readClipboard();
      if (text) this.term.paste(text);
    } catch (e) {
      toast.error(`Paste failed: ${errorText(e)}`);
    }
  }

  dispose(): void {
    if (this.#resizeTimer !== null) clearTimeout(this.#resizeTimer);
    if (this.#cwdTimer !== null) clearTimeout(this.#cwdTimer);
    this.#input.close();
    this.#feed.close();
    this.#frames?.dispose();
    this.term.dispose();
    this.element.remove();
  }
}

export class TerminalManager {
  readonly router = new OutputRouter();
  readonly views = new Map<string, TerminalView>();
  fontSize: number;
  paneHandler: ((view: TerminalView, command: PaneCommand) => void) | null = null;
  #creating: Promise<string> | null = null;

  constructor() {
    const stored = Number(getString(FONT_SIZE_KEY));
    this.fontSize = Number.isFinite(stored) && stored >= 8 && stored <= 32 ? stored : DEFAULT_FONT_SIZE;
    listen("terminal:data", (p) => this.router.data(p.sessionId ?? p.session_id ?? "", p.data));
    listen("terminal:exit", (p) => this.router.exit(p.sessionId ?? p.session_id ?? ""));
    listen("terminal:interrupt", (p) => this.router.interrupt(p.sessionId ?? p.session_id ?? ""));
    onThemeChange(() => this.views.forEach((v) => v.applyTheme()));
  }

  // Starts a shell in the active vault (else the home folder) and opens its tab.
  createSession(): Promise<string> {
    this.router.beginCreate();
    const cwd = getString(KEYS.activeVault)?.trim() ?? "";
    const creating = invoke("terminal_create_session", cwd ? { cwd } : {})
      .then((sessionId) => {
        const view = new TerminalView(sessionId, this);
        this.views.set(sessionId, view);
        this.router.attach(sessionId, {
          write: (data, done) => view.write(data, done),
          interrupted: () => view.interrupted(),
          exited: () => {
            view.markExited();
            updateTab(sessionId, { exited: true });
          },
        });
        const n = tabs.value.length;
        tabs.value = [...tabs.value, { sessionId, name: `shell-${Number(sessionId.replace(/\D+/g, "")) + 1 || n + 1}`, exited: view.exited }];
        activeSessionId.value = sessionId;
        return sessionId;
      })
      .finally(() => this.router.endCreate());
    this.#creating = creating;
    void creating.finally(() => {
      if (this.#creating === creating) this.#creating = null;
    });
    return creating;
  }

  get creating(): boolean {
    return this.#creating !== null;
  }

  async rename(sessionId: string, name: string): Promise<void> {
    const trimmed = name.trim();
    if (!trimmed) return;
    const before = tabs.value.find((t) => t.sessionId === sessionId);
    updateTab(sessionId, { name: trimmed, renamed: true });
    try {
      await invoke("terminal_rename_session", { sessionId, name: trimmed });
    } catch (e) {
      // An exited session is gone from the host; the tab keeps the new name anyway.
      const text = errorText(e);
      if (!text.includes("not found")) {
        if (before !== undefined) updateTab(sessionId, { name: before.name, renamed: before.renamed });
        toast.error(`Rename failed: ${text}`, { command: "terminal_rename_session", args: { sessionId, name: trimmed } });
      }
    }
  }

  async kill(sessionId: string): Promise<void> {
    try {
      await invoke("terminal_kill_session", { sessionId });
    } catch (e) {
      toast.error(`Could not end the session: ${errorText(e)}`, { command: "terminal_kill_session", args: { sessionId } });
    }
  }

  // Closes a tab: ends its shell if it still runs and drops the emulator.
  async close(sessionId: string): Promise<void> {
    const view = this.views.get(sessionId);
    const list = tabs.value;
    const index = list.findIndex((t) => t.sessionId === sessionId);
    if (view && !view.exited) await this.kill(sessionId);
    this.router.detach(sessionId);
    view?.dispose();
    this.views.delete(sessionId);
    const rest = tabs.value.filter((t) => t.sessionId !== sessionId);
    tabs.value = rest;
    if (activeSessionId.value === sessionId) {
      const next = rest[Math.min(index, rest.length - 1)];
      activeSessionId.value = next ? next.sessionId : null;
    }
  }

  async killAll(allWindows: boolean): Promise<number> {
    try {
      return await invoke("terminal_kill_all_sessions", { allWindows, all_windows: allWindows });
    } catch (e) {
      toast.error(`Could not end the sessions: ${errorText(e)}`);
      return 0;
    }
  }

  // The visible rows and the cursor of a session of this window; null when it has none.
  readScreen(sessionId: string): ScreenText | null {
    const term = this.views.get(sessionId)?.term;
    return term ? screenText(term.buffer.active, term.rows) : null;
  }

  setFontSize(size: number): void {
    this.fontSize = size;
    try {
      window.localStorage.setItem(FONT_SIZE_KEY, String(size));
    } catch {
      // Not persisted; the size still applies.
    }
    this.views.forEach((v) => v.setFontSize(size));
  }

  async handleKey(view: TerminalView, action: Exclude<TerminalKeyAction, "shell" | "app">): Promise<void> {
    switch (action) {
      case "copy":
        return view.copySelection();
      case "paste":
        return view.paste();
      case "zoom-in":
      case "zoom-out":
      case "zoom-reset":
        return this.setFontSize(zoomed(this.fontSize, action));
      default:
        this.paneHandler?.(view, action);
    }
  }
}

let instance: TerminalManager | null = null;

export function terminalManager(): TerminalManager {
  if (!instance) {
    instance = new TerminalManager();
    installInspector(instance);
  }
  return instance;
}

// Read access for the end-to-end tests and benchmarks that drive the real binary: the
// text of a session's buffer and a way to time the emulator on its own. Anything in
// this page can already run commands, so this opens nothing new.
function installInspector(manager: TerminalManager): void {
  const inspector = {
    sessions: () => tabs.value.map((t) => ({ ...t })),
    active: () => activeSessionId.value,
    size: (id: string) => {
      const t = manager.views.get(id)?.term;
      return t ? { cols: t.cols, rows: t.rows } : null;
    },
    // The last `lines` lines of the buffer (scroll-back included), right-trimmed.
    text: (id: string, lines = 200) => {
      const t = manager.views.get(id)?.term;
      if (!t) return null;
      const buffer = t.buffer.active;
      const out: string[] = [];
      for (let i = Math.max(0, buffer.length - lines); i < buffer.length; i++) {
        out.push(buffer.getLine(i)?.translateToString(true) ?? "");
      }
      return out.join("\n");
    },
    // The emulator itself, for benchmarks that time it without the host in the way.
    term: (id: string) => manager.views.get(id)?.term ?? null,
    fontSize: () => manager.fontSize,
    // Output waiting in the page: queued for the emulator, and given to it but not parsed.
    backlog: (id: string) => manager.views.get(id)?.backlog ?? null,
    renderer: (id: string) =>
      manager.views.get(id)?.element.querySelector("canvas") !== null ? "webgl" : "dom",
  };
  Object.defineProperty(window, "__TESSARYN_TERMINALS__", { value: inspector, configurable: true });
}
