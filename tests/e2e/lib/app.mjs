// Starts the real application under WebKitWebDriver, with its own throw-away home
// folder, and gives the suites what they need: invoke() through the page's IPC global,
// event waits, window switching by label and X11 look-ups of the native windows.
import { execFile } from "node:child_process";
import { mkdtemp, mkdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";

import { Driver, freePort } from "./webdriver.mjs";

const run = promisify(execFile);

export function binaryPath() {
  const binary = process.env.TESSARYN_E2E_BINARY;
  if (!binary) throw new Error("TESSARYN_E2E_BINARY is not set: run the suites with scripts/e2e <binary>");
  return resolve(binary);
}

// Polls `probe` until it answers something truthy.
export async function until(probe, { timeoutMs = 10000, intervalMs = 50, what = "condition" } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
    }
    await sleep(intervalMs);
  }
}

const INVOKE_SCRIPT = `
const [cmd, args, done] = arguments;
const ipc = window.__TESSARYN_IPC__;
if (!ipc) { done({ ok: false, error: "no __TESSARYN_IPC__ in this page" }); return; }
ipc.invoke(cmd, args).then(
  (value) => done({ ok: true, value: value === undefined ? null : value }),
  (error) => done({ ok: false, error: typeof error === "string" ? error : "non-string rejection: " + String(error && error.message || error) }));
`;

// Subscribes once per event name and queues what arrives, so a test can subscribe
// before it triggers the event and read the queue afterwards.
const RECORD_SCRIPT = `
const [name] = arguments;
const store = (window.__tessarynE2eEvents ??= {});
if (!store[name]) {
  store[name] = [];
  window.__TESSARYN_IPC__.listen(name, (e) => store[name].push(e));
}
return true;
`;
const TAKE_SCRIPT = `
const [name] = arguments;
const queue = (window.__tessarynE2eEvents ?? {})[name] ?? [];
return queue.splice(0, queue.length);
`;

export class App {
  constructor({ driver, session, home, busPort }) {
    this.driver = driver;
    this.session = session;
    this.home = home;
    this.busPort = busPort;
  }

  // {ok: true, value} or {ok: false, error} from the current window's page.
  invoke(cmd, args = {}) {
    return this.session.executeAsync(INVOKE_SCRIPT, [cmd, args]);
  }

  // The value, or throws with the error text.
  async call(cmd, args = {}) {
    const r = await this.invoke(cmd, args);
    if (!r.ok) throw new Error(`${cmd} failed: ${r.error}`);
    return r.value;
  }

  // A PNG (base64) of the current window. WebKit's screenshot waits for the next paint,
  // and an idle page under Xvfb does not paint again: a 1-pixel element that changes for a
  // few frames gives it one.
  async screenshot() {
    await this.session.execute(`
      const d = document.createElement("div");
      d.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none";
      document.body.append(d);
      let n = 0;
      const tick = () => {
        d.style.opacity = String(0.01 + (n++ % 2) / 100);
        if (n < 120) requestAnimationFrame(tick);
        else d.remove();
      };
      tick();`);
    return this.session.screenshot();
  }

  recordEvents(name) {
    return this.session.execute(RECORD_SCRIPT, [name]);
  }

  // Waits for an event recorded by recordEvents() in the current window that matches
  // `pred`; answers it.
  async waitForEvent(name, { pred = () => true, timeoutMs = 10000 } = {}) {
    await this.recordEvents(name);
    const seen = [];
    return until(
      async () => {
        const batch = await this.session.execute(TAKE_SCRIPT, [name]);
        seen.push(...batch);
        const i = seen.findIndex(pred);
        return i >= 0 ? seen.splice(i, 1)[0] : null;
      },
      { timeoutMs, what: `event ${name}` },
    );
  }

  // Makes the window with this label the current browsing context of the session.
  async switchToLabel(label, { timeoutMs = 10000 } = {}) {
    return until(
      async () => {
        const handles = await this.session.windowHandles();
        for (const handle of handles) {
          await this.session.switchToWindow(handle);
          const l = await this.session.execute("return window.__TESSARYN_IPC__ ? window.__TESSARYN_IPC__.label : null");
          if (l === label) return handle;
        }
        return null;
      },
      { timeoutMs, what: `a window labelled ${label}` },
    );
  }

  // Waits until the current page has loaded and its IPC global is present.
  async waitForPage({ timeoutMs = 15000 } = {}) {
    return until(
      () =>
        this.session.execute(
          "return document.readyState === 'complete' && !!window.__TESSARYN_IPC__ && !!document.querySelector('#root > *')",
        ),
      { timeoutMs, what: "the interface to load" },
    );
  }

  // X11 windows of the application whose title is exactly `title`.
  async x11WindowsTitled(title) {
    try {
      const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", `^${escapeRegex(title)}$`]);
      return stdout.split("\n").filter(Boolean);
    } catch (e) {
      if (e.code === 1) return [];  // xdotool: nothing found
      throw e;
    }
  }

  async x11Geometry(windowId) {
    const { stdout } = await run("xdotool", ["getwindowgeometry", "--shell", windowId]);
    const g = Object.fromEntries(stdout.trim().split("\n").map((l) => l.split("=")));
    return { x: Number(g.X), y: Number(g.Y), width: Number(g.WIDTH), height: Number(g.HEIGHT) };
  }

  async close({ keepHome = false } = {}) {
    try {
      await this.session.delete();
    } catch {
      // The application may be gone already; the driver is stopped below regardless.
    }
    await this.driver.stop();
    if (!keepHome && !process.env.TESSARYN_E2E_KEEP_HOME) await rm(this.home, { recursive: true, force: true });
  }
}

function escapeRegex(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// Starts WebKitWebDriver and the application with a private HOME and XDG folders and
// its own command-bus port, then waits for the main window's interface.
// Pass `home` to start again on the folder of an earlier launch (closed with keepHome).
export async function launchApp({ extraEnv = {}, home: reuse = null } = {}) {
  if (!process.env.DISPLAY) throw new Error("DISPLAY is not set: run the suites inside scripts/test-env");
  const binary = binaryPath();
  const home = reuse ?? (await mkdtemp(join(tmpdir(), "tessaryn-e2e-")));
  const xdg = {
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_STATE_HOME: join(home, ".local/state"),
  };
  for (const dir of Object.values(xdg)) await mkdir(dir, { recursive: true });
  const busPort = await freePort();
  const env = {
    ...process.env,
    HOME: home,
    ...xdg,
    TESSARYN_COMMAND_BUS_PORT: String(busPort),
    WEBKIT_DISABLE_DMABUF_RENDERER: "1",
    ...extraEnv,
  };
  const driver = await Driver.start({ env });
  let session;
  try {
    session = await driver.newSession({
      alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } },
    });
    await session.setTimeouts({ script: 30000 });
    const app = new App({ driver, session, home, busPort });
    await app.waitForPage();
    return app;
  } catch (e) {
    await driver.stop();
    await rm(home, { recursive: true, force: true });
    e.message += `\n--- WebKitWebDriver output ---\n${driver.output}`;
    throw e;
  }
}
