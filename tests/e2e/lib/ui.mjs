// Driving the interface as a person does: real key presses and clicks through WebDriver,
// screenshots, axe-core checks, routes and themes, and the web process's memory.
import { readFile, writeFile, mkdir, readdir } from "node:fs/promises";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { until } from "./app.mjs";

const require = createRequire(import.meta.url);
const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../../..");

// WebDriver key codes for the keys the suites press.
export const Key = {
  Enter: "\uE007",
  Escape: "\uE00C",
  Backspace: "\uE003",
  Tab: "\uE004",
  Control: "\uE009",
  Shift: "\uE008",
  Alt: "\uE00A",
  Delete: "\uE017",
  ArrowDown: "\uE015",
  ArrowUp: "\uE013",
  ArrowRight: "\uE014",
  ArrowLeft: "\uE012",
  F2: "\uE032",
  F6: "\uE036",
  End: "\uE010",
};

function req(app, method, path, body) {
  return app.session.driver.request(method, `/session/${app.session.id}${path}`, body);
}

// Types `text` key by key into whatever has focus. `chords` are held modifiers.
export async function typeKeys(app, text, { chords = [] } = {}) {
  const actions = [];
  for (const m of chords) actions.push({ type: "keyDown", value: m });
  for (const ch of text) {
    actions.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
  }
  for (const m of [...chords].reverse()) actions.push({ type: "keyUp", value: m });
  await req(app, "POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  await req(app, "DELETE", "/actions");
}

// Presses one chord, for example pressChord(app, [Key.Control, Key.Shift], "t").
export function pressChord(app, modifiers, key) {
  return typeKeys(app, key, { chords: modifiers });
}

export async function find(app, css) {
  return req(app, "POST", "/element", { using: "css selector", value: css });
}

export async function click(app, css) {
  const el = await find(app, css);
  const id = Object.values(el)[0];
  await req(app, "POST", `/element/${id}/click`, {});
}

async function centreOf(app, css) {
  const r = await app.session.execute(
    "const e = document.querySelector(arguments[0]); if (!e) return null; e.scrollIntoView({ block: 'nearest' }); const b = e.getBoundingClientRect(); return { x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height / 2) };",
    [css],
  );
  if (!r) throw new Error(`no element ${css}`);
  return r;
}

// Double click with the mouse at the element's centre.
export async function doubleClick(app, css) {
  const { x, y } = await centreOf(app, css);
  const pointer = [
    { type: "pointerMove", origin: "viewport", x, y },
    { type: "pointerDown", button: 0 },
    { type: "pointerUp", button: 0 },
    { type: "pointerDown", button: 0 },
    { type: "pointerUp", button: 0 },
  ];
  await req(app, "POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: pointer }] });
  await req(app, "DELETE", "/actions");
}

export async function setWindowRect(app, rect) {
  return req(app, "POST", "/window/rect", rect);
}

export async function goto(app, route) {
  await app.session.execute("window.location.hash = arguments[0]; return true;", [`#${route}`]);
}

// Runs an interface command as the bus would: {ok: true, value} or {ok: false, status, error}.
export async function execute(app, domain, action, payload = {}) {
  return app.session.executeAsync(
    `const [d, a, p, done] = arguments;
     Promise.resolve(window.__TESSARYN_DESKTOP_CONTROL__.execute(d, a, p)).then(
       (r) => done(r && r.ok ? { ok: true, value: r.data ?? null } : { ok: false, status: r && r.status, error: r && r.error }),
       (e) => done({ ok: false, status: e && e.status, error: String(e && e.message || e) }));`,
    [domain, action, payload],
  );
}

// data:vfs_create_vault as the bus runs it, answered "Allow" in the dialog that asks the
// person: {ok: true, value} or {ok: false, status, error}.
export async function openVaultAllowing(app, path) {
  await app.session.execute(
    `const ask = (window.__vaultAsk = { done: false });
     window.__TESSARYN_DESKTOP_CONTROL__.execute("data", "vfs_create_vault", { path: arguments[0] }).then((r) => Object.assign(ask, { done: true, r }));
     return true;`,
    [path],
  );
  const { r } = await until(
    () =>
      app.session.execute(`const ask = window.__vaultAsk;
        if (ask.done) return { r: ask.r };
        const allow = Array.from(document.querySelectorAll("[role=alertdialog] button")).find((b) => b.textContent === "Allow");
        if (allow) allow.click();
        return null;`),
    { timeoutMs: 15000, what: "the vault to open" },
  );
  return r.ok ? { ok: true, value: r.data ?? null } : { ok: false, status: r.status, error: r.error };
}

export async function setTheme(app, choice) {
  const r = await execute(app, "desktop", "execute", { commandId: `view:theme_${choice}` });
  if (!r.ok && !/not available|unavailable/i.test(r.error)) throw new Error(`theme ${choice}: ${r.error}`);
  await app.session.execute("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
}

// Saves a screenshot of the current window under build/screenshots (or
// TESSARYN_SCREENSHOT_DIR) and answers its path.
export async function screenshot(app, name) {
  const dir = process.env.TESSARYN_SCREENSHOT_DIR ?? join(repoRoot, "build-test", "screenshots");
  await mkdir(dir, { recursive: true });
  const b64 = await req(app, "GET", "/screenshot");
  const file = join(dir, `${name}.png`);
  await writeFile(file, Buffer.from(b64, "base64"));
  return file;
}

let axeSource = null;

// axe-core's violations on the element matching `css` (the whole page by default),
// as [{id, impact, help, nodes: [selector...]}].
export async function axe(app, css = "body", { disable = [] } = {}) {
  axeSource ??= await readFile(require.resolve("axe-core/axe.min.js", { paths: [join(repoRoot, "web")] }), "utf8");
  await app.session.execute(`if (!window.axe) { ${axeSource}\n window.axe = axe; } return true;`);
  const result = await app.session.executeAsync(
    `const [css, disable, done] = arguments;
     const rules = Object.fromEntries(disable.map((id) => [id, { enabled: false }]));
     window.axe.run(document.querySelector(css), { rules, resultTypes: ["violations"] }).then(
       (r) => done(r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 5).map((n) => n.target.join(" ")) }))),
       (e) => done([{ id: "axe-error", help: String(e) }]));`,
    [css, disable],
  );
  return result;
}

// Resident memory (kB) of the application's web processes: WebKitWebProcess children
// of the tessaryn-desktop process that runs with this app's private HOME.
export async function webProcessRssKb(app) {
  const procs = [];
  for (const pid of await readdir("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = await readFile(`/proc/${pid}/stat`, "utf8");
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      procs.push({ pid: Number(pid), ppid, comm });
    } catch {
      // gone meanwhile
    }
  }
  const apps = [];
  for (const p of procs) {
    if (!p.comm.startsWith("tessaryn-deskto")) continue;
    try {
      const env = await readFile(`/proc/${p.pid}/environ`, "utf8");
      if (env.split("\0").includes(`HOME=${app.home}`)) apps.push(p.pid);
    } catch {
      // not ours
    }
  }
  const web = [];
  const walk = (pid) => {
    for (const c of procs.filter((q) => q.ppid === pid)) {
      if (c.comm.startsWith("WebKitWebProces")) web.push(c.pid);
      walk(c.pid);
    }
  };
  apps.forEach(walk);
  const processes = [];
  for (const pid of web) {
    try {
      const status = await readFile(`/proc/${pid}/status`, "utf8");
      processes.push({ pid, kb: Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0) });
    } catch {
      // gone
    }
  }
  return { maxKb: Math.max(0, ...processes.map((p) => p.kb)), processes };
}
