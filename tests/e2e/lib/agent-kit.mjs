// Helpers for the agent, install, ports and settings suites: the reference agent runtime
// in the test's home folder, driving the page like a person (keys, clicks), screenshots
// and axe-core checks.
import { spawn } from "node:child_process";
import { mkdir, readFile, symlink, unlink, writeFile } from "node:fs/promises";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";

import { until } from "./app.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
export const RUNTIME_CLI = join(root, "tools/tzagent/tzagent.mjs");
export const SHOTS_DIR = process.env.TESSARYN_E2E_SHOTS ?? join(root, "build-test/e2e-shots");

// Puts the reference runtime where the chat's installed check and start script look:
// $HOME/.local/bin/tzagent.
export async function installRuntime(home) {
  const bin = join(home, ".local/bin");
  await mkdir(bin, { recursive: true });
  const link = join(bin, "tzagent");
  await unlink(link).catch(() => {});
  await symlink(RUNTIME_CLI, link);
  return link;
}

export async function uninstallRuntime(home) {
  await unlink(join(home, ".local/bin/tzagent")).catch(() => {});
}

export async function runtimeHealth(port) {
  try {
    const res = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(1000) });
    return res.ok ? await res.json() : null;
  } catch {
    return null;
  }
}

// Stops a runtime (started by the app or by the test) that answers on `port`.
export async function stopRuntime(port) {
  const h = await runtimeHealth(port);
  if (!h?.pid) return;
  try {
    process.kill(h.pid, "SIGTERM");
  } catch {
    return;
  }
  await until(async () => (await runtimeHealth(port)) === null, { timeoutMs: 5000, what: `the runtime on ${port} to stop` });
}

// Starts the reference runtime from the test; answers when it is healthy.
export async function startRuntime(port, { delayMs = 10 } = {}) {
  const child = spawn(process.execPath, [RUNTIME_CLI, "server", "start", "host", "--port", String(port), "--delay-ms", String(delayMs)], {
    stdio: ["ignore", "ignore", "inherit"],
  });
  await until(() => runtimeHealth(port), { timeoutMs: 10000, what: `the runtime on ${port}` });
  return child;
}

export async function runtimeRuns(port) {
  const res = await fetch(`http://127.0.0.1:${port}/v1/runs`);
  return (await res.json()).runs;
}

export async function go(app, route) {
  await app.session.execute("location.hash = arguments[0]", [route]);
}

// Waits until `script` (run in the page) answers something truthy; answers that.
export function waitIn(app, script, args = [], { timeoutMs = 15000, what = script } = {}) {
  return until(() => app.session.execute(script, args), { timeoutMs, what });
}

export async function find(app, css, { timeoutMs = 15000 } = {}) {
  await waitIn(app, "return !!document.querySelector(arguments[0])", [css], { timeoutMs, what: css });
  return app.session.findElement(css);
}

export async function click(app, css) {
  return app.session.click(await find(app, css));
}

// Types through WebDriver, as keys (\uE007 is Enter, \uE008 Shift).
export async function type(app, css, text) {
  const el = await find(app, css);
  const id = Object.values(el)[0];
  return app.session.driver.request("POST", `/session/${app.session.id}/element/${id}/value`, { text });
}

// Sets a select's value the way a choice from its list does.
export async function choose(app, css, value) {
  await find(app, css);
  await app.session.execute(
    `const s = document.querySelector(arguments[0]); s.value = arguments[1];
     s.dispatchEvent(new Event("input", { bubbles: true })); s.dispatchEvent(new Event("change", { bubbles: true }));`,
    [css, value],
  );
}

// Clicks the confirming button of the in-page dialog that is open.
export async function confirmDialog(app) {
  await waitIn(app, "return !!document.querySelector('.dialog')", [], { what: "a dialog" });
  await app.session.execute(
    `const d = document.querySelector('.dialog'); const b = d.querySelector('.btn.destructive, .btn.primary'); b.click();`,
  );
}

export async function setTheme(app, theme) {
  await app.session.execute("document.documentElement.dataset.theme = arguments[0]", [theme]);
  await sleep(200);
}

export async function screenshot(app, name) {
  const png = await app.session.driver.request("GET", `/session/${app.session.id}/screenshot`);
  await mkdir(SHOTS_DIR, { recursive: true });
  const path = join(SHOTS_DIR, `${name}.png`);
  await writeFile(path, Buffer.from(png, "base64"));
  return path;
}

let axeSource;
// axe-core's violations inside `selector` (the screen), as "rule: target" lines.
export async function axe(app, selector = "#root") {
  axeSource ??= await readFile(join(root, "web/node_modules/axe-core/axe.min.js"), "utf8");
  // The library's source is the script itself (no eval: the page's policy forbids it).
  const result = await app.session.executeAsync(
    `${axeSource}
     ;const [selector, done] = arguments;
     window.axe.run(document.querySelector(selector), { resultTypes: ["violations"] })
       .then((r) => done(r.violations.map((v) => v.id + " (" + v.impact + "): " + v.nodes.map((n) => n.target.join(" ")).slice(0, 3).join(", "))))
       .catch((e) => done(["axe failed: " + e.message]));`,
    [selector],
  );
  return result;
}

// Opens a new chat whose runtime listens on `port` (the gateway provider, with the
// gateway port set to it).
export async function newChat(app, port) {
  await app.call("gateway_set_port", { port });
  await go(app, "/agent");
  const selected = "return document.querySelector('.chat-list li.selected .chat-open')?.dataset.chatId ?? null";
  const before = await app.session.execute(selected);
  await click(app, ".chat-list-head button");
  // The new chat's view replaces the old one (its settings start closed).
  await waitIn(app, `const id = (() => { ${selected} })(); return id !== null && id !== arguments[0] && !document.querySelector('.chat-settings')`, [before]);
  await click(app, "button[aria-label='Chat settings']");
  await choose(app, ".chat-settings select", "gateway");
  // The settings are kept after a short pause; wait until they are.
  await waitIn(app, `return document.querySelector('.chat-settings select').value === 'gateway'`);
  await app.session.execute("return new Promise((r) => setTimeout(r, 400))");
  return app.session.execute("return document.querySelector('.chat-list li.selected .chat-open').dataset.chatId");
}
