// The install page, the ports page and the Settings sections for credentials, the
// gateway, the platform address and UI control, in the real binary.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmod, readFile, unlink, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { launchApp, until } from "./lib/app.mjs";
import { freePort } from "./lib/webdriver.mjs";
import { axe, click, confirmDialog, go, installRuntime, screenshot, setTheme, type, waitIn } from "./lib/agent-kit.mjs";

describe("install, ports and settings", () => {
  let app;
  let busPort;
  before(async () => {
    // The command bus on a port below the ephemeral range, where the ports list shows it.
    busPort = await freePort();
    for (let i = 0; i < 50 && busPort >= 49152; i++) busPort = await freePort();
    app = await launchApp({ extraEnv: { TESSARYN_COMMAND_BUS_PORT: String(busPort) } });
    await installRuntime(app.home);
  });
  after(async () => {
    await app?.close();
  });

  it("install: checks every tool on opening, shows git installed and an install's output and exit code", async () => {
    await go(app, "/install");
    const git = await waitIn(app, "const s = document.querySelector('[data-tool=git] .tool-status'); return s && s.dataset.status !== 'checking' ? { status: s.dataset.status, text: s.textContent } : null", [], {
      timeoutMs: 30000,
      what: "git to be checked",
    });
    assert.equal(git.status, "installed");
    assert.match(git.text, /git version \d/);
    // The reference runtime in ~/.local/bin is found by the tzagent row's check.
    const tz = await waitIn(app, "const s = document.querySelector('[data-tool=tzagent] .tool-status'); return s && s.dataset.status !== 'checking' ? s.dataset.status : null", [], { timeoutMs: 30000 });
    assert.equal(tz, "installed");
    const ids = await app.session.execute("return [...document.querySelectorAll('.tool')].map((t) => t.dataset.tool)");
    assert.deepEqual(ids, ["git", "uv", "python311", "node", "tessaryn", "tzagent"]);

    // Installing the CLI from an unreachable source fails here (no network, maybe no uv):
    // its output and exit code are shown, and the log has the run.
    await click(app, "[data-tool=tessaryn] [data-action=install]");
    await waitIn(app, "return document.querySelector('[data-tool=tessaryn] .installing') !== null || document.querySelector('[data-install-output=tessaryn]') !== null");
    const out = await waitIn(app, "const o = document.querySelector('[data-install-output=tessaryn]'); return o ? { code: o.querySelector('[data-exit-code]')?.textContent, text: o.textContent } : null", [], {
      timeoutMs: 120000,
      what: "the install's output",
    });
    assert.match(out.code, /^\d+$/);
    assert.notEqual(out.code, "0");
    assert.ok(out.text.length > 20, out.text);
    const log = await readFile("/tmp/tessaryn-install.log", "utf8");
    assert.match(log, /install tessaryn \(linux\): .*uv tool install/);
    assert.equal(await app.session.execute("return localStorage.getItem('tessaryn:install_selected_target')"), null);
    await click(app, ".tabs [role=tab]:nth-child(2)");
    assert.equal(await app.session.execute("return localStorage.getItem('tessaryn:install_selected_target')"), "macos");
    await click(app, ".tabs [role=tab]:nth-child(1)");
    await click(app, ".diagnostics summary");
    const shell = await waitIn(app, "return document.querySelector('[data-diag=shell]')?.textContent");
    assert.ok(shell.length > 0);
    for (const theme of ["light", "dark"]) {
      await setTheme(app, theme);
      await screenshot(app, `install-${theme}`);
    }
    assert.deepEqual(await axe(app, ".screen.install"), []);
  });

  it("install: Cancel ends a running install at once and shows it as cancelled", async () => {
    // A curl that never finishes, first on the install shell's PATH: the uv install hangs.
    const curl = join(app.home, ".local/bin/curl");
    await writeFile(curl, "#!/bin/sh\nexec sleep 600\n");
    await chmod(curl, 0o755);
    try {
      await go(app, "/install");
      await click(app, "[data-tool=uv] [data-action=install]");
      await waitIn(app, "return document.querySelector('[data-tool=uv] [data-action=cancel-install]') !== null", [], { what: "Cancel to show" });
      await click(app, "[data-tool=uv] [data-action=cancel-install]");
      const out = await waitIn(app, "const o = document.querySelector('[data-install-output=uv]'); return o ? { cancelled: o.dataset.cancelled !== undefined, text: o.textContent } : null", [], {
        timeoutMs: 30000,
        what: "the cancelled install's result",
      });
      assert.equal(out.cancelled, true, out.text);
      assert.match(out.text, /Install cancelled/);
      // Nothing is left to cancel.
      assert.equal(await app.call("installer_cancel_install", {}), false);
    } finally {
      await unlink(curl).catch(() => {});
    }
  });

  it("ports: the application's own command bus is marked, offers no Stop, and is refused natively", async () => {
    const pid = Number((await app.call("installer_check_command", { command: "echo $TESSARYN_DESKTOP_PID" })).output);
    assert.ok(pid > 0);
    await go(app, "/ports");
    const row = await waitIn(app, "const r = document.querySelector(`tr[data-port='${arguments[0]}']`); return r ? { own: r.dataset.own !== undefined, stop: !!r.querySelector('[data-action=stop]'), text: r.textContent } : null", [busPort], {
      timeoutMs: 15000,
      what: "the command bus's row",
    });
    assert.deepEqual({ own: row.own, stop: row.stop }, { own: true, stop: false }, row.text);
    assert.match(row.text, /This app/);
    assert.match(row.text, new RegExp(String(pid)));
    await assert.rejects(app.call("ports_stop", { pid }), (e) => /Refusing to stop process \d+: it is Tessaryn itself/.test(String(e?.message ?? e)));

    // The periodic refresh leaves a focused Refresh button focused and enabled.
    await app.session.execute(`
      const b = document.querySelector('.screen.ports [data-action=refresh]');
      b.focus();
      window.__refreshes = 0;
      new MutationObserver(() => { if (!b.hasAttribute('aria-busy')) window.__refreshes++; }).observe(b, { attributes: true, attributeFilter: ['aria-busy'] });`);
    await waitIn(app, "return window.__refreshes >= 2", [], { timeoutMs: 20000, what: "two refreshes" });
    const focus = await app.session.execute("const a = document.activeElement; return { refresh: a?.dataset?.action === 'refresh', disabled: a?.disabled }");
    assert.deepEqual(focus, { refresh: true, disabled: false });
  });

  it("ports: lists a Python HTTP server on a high port and stops it after asking", async () => {
    const port = 50000 + Math.floor(Math.random() * 10000);
    const server = spawn("/usr/bin/python3", ["-m", "http.server", String(port), "--bind", "127.0.0.1"], { stdio: "ignore" });
    const exited = new Promise((r) => server.on("exit", r));
    try {
      await until(() => fetch(`http://127.0.0.1:${port}/`).then((r) => r.ok, () => false), { what: "the Python server" });
      await go(app, "/ports");
      const row = await waitIn(app, "const r = document.querySelector(`tr[data-port='${arguments[0]}']`); return r ? r.textContent : null", [port], {
        timeoutMs: 15000,
        what: "the server's row",
      });
      assert.match(row, /Python Server/);
      assert.match(row, new RegExp(String(server.pid)));
      for (const theme of ["light", "dark"]) {
        await setTheme(app, theme);
        await screenshot(app, `ports-${theme}`);
      }
      assert.deepEqual(await axe(app, ".screen.ports"), []);
      await click(app, `tr[data-port='${port}'] [data-action=stop]`);
      await confirmDialog(app);
      await Promise.race([exited, until(() => false, { timeoutMs: 5000, what: "the server to exit" })]);
      await waitIn(app, "return document.querySelector(`tr[data-port='${arguments[0]}']`) === null", [port], { what: "the row to go" });
    } finally {
      server.kill("SIGKILL");
    }
  });

  it("settings: tokens shown by presence only, gateway key masked, port, API address and UI control", async () => {
    await app.call("auth_set_tokens", { accessToken: "access-SECRET-1234567890wxyz", refreshToken: "refresh-SECRET-abcdefgh" });
    await app.call("gateway_set_key", { key: "gw-SECRET-key-0001" });
    await go(app, "/settings");
    await waitIn(app, "return document.querySelector('[data-field=access-token]')?.textContent.includes('wxyz')");
    const text = await app.session.execute("return document.querySelector('#root').innerText + [...document.querySelectorAll('input')].map((i) => i.value).join(' ')");
    assert.doesNotMatch(text, /SECRET/);

    // Clearing the key reaches every window through gateway:key-changed.
    // The earlier tests' toasts sit in the corner where the driver scrolls the button to.
    await app.session.execute("document.querySelectorAll('.toasts [aria-label=Dismiss]').forEach((b) => b.click()); return true;");
    await waitIn(app, "return document.querySelector('.toasts .toast') === null", [], { what: "the toasts to go" });
    await click(app, "[data-section=gateway] .btn.destructive");
    await confirmDialog(app);
    await waitIn(app, "return document.querySelector('[data-field=gateway-key]') !== null", [], { what: "the key to be shown as cleared" });
    assert.equal(await app.call("gateway_get_key"), null);

    await type(app, "[data-section=platform] input", "https://api.example.test/");
    await click(app, "[data-section=platform] button[type=submit]");
    assert.equal(await app.session.execute("return localStorage.getItem('tessaryn:api_url')"), "https://api.example.test");

    // UI control: the switch rewrites the control file.
    const control = join(app.home, ".tessaryn", "desktop-control.json");
    const before = JSON.parse(await readFile(control, "utf8")).ui_control_enabled;
    await click(app, "button[role=switch][name=ui-control]");
    await until(async () => JSON.parse(await readFile(control, "utf8")).ui_control_enabled === !before, { what: "the control file to change" });
    await click(app, "button[role=switch][name=ui-control]");
    await until(async () => JSON.parse(await readFile(control, "utf8")).ui_control_enabled === before, { what: "the control file to change back" });
    for (const theme of ["light", "dark"]) {
      await setTheme(app, theme);
      await screenshot(app, `settings-${theme}`);
    }
    assert.deepEqual(await axe(app, ".screen.settings"), []);
  });
});
