// Host plug-ins in the real binary: the ACL, application information, clipboard, opener
// checks, extra window commands, the close guard, quitting (every page asked, signals,
// Ctrl+Q through the interface), single-instance hand-over and the main window's
// geometry across starts.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFileSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { createConnection } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";

import { binaryPath, launchApp, until } from "./lib/app.mjs";
import { execute, Key, pressChord } from "./lib/ui.mjs";

const run = promisify(execFile);

// The close guard's bound for pages that do not answer, shortened from its two seconds so
// that the tests which wait it out stay short.
const BOUND_MS = 1000;
const boundEnv = { TESSARYN_CLOSE_ANSWER_MS: String(BOUND_MS) };
const pastBound = () => new Promise((r) => setTimeout(r, BOUND_MS + 500));

describe("host plug-ins", () => {
  let app;
  before(async () => {
    app = await launchApp({ extraEnv: boundEnv });
  });
  after(async () => {
    await app?.close();
  });

  it("refuses what the ACL does not grant and names the command", async () => {
    const r = await app.invoke("host_dialog_ask", { message: "Sure?" });
    assert.deepEqual(r, { ok: false, error: "Command host_dialog_ask not allowed by ACL" });
    const unknown = await app.invoke("host_nothing_at_all");
    assert.equal(unknown.ok, false);
  });

  it("answers the application information and round-trips the clipboard", async () => {
    assert.deepEqual(await app.call("host_app_get_info"), {
      name: "Tessaryn",
      version: "1.1.13",
      identifier: "com.tessaryn.app",
    });
    await app.call("host_clipboard_write_text", { text: "héllo\nwörld" });
    assert.equal(await app.call("host_clipboard_read_text"), "héllo\nwörld");
  });

  it("opens only web, mail and phone addresses and reveals only existing paths", async () => {
    for (const url of ["file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/", "http:foo"]) {
      const r = await app.invoke("host_opener_open_url", { url });
      assert.equal(r.ok, false, url);
      assert.match(r.error, /Only http, https, mailto and tel/);
    }
    const missing = await app.invoke("host_opener_reveal_path", { path: "/no/such/file" });
    assert.deepEqual(missing, { ok: false, error: "No such file or folder: /no/such/file" });
    const relative = await app.invoke("host_opener_reveal_path", { path: "etc/passwd" });
    assert.equal(relative.ok, false);
  });

  it("creates a window on a page of the application only, and sizes and centres it", async () => {
    for (const url of ["https://example.com/", "//example.com/x", "file:///etc/passwd", "javascript:1"]) {
      const r = await app.invoke("host_window_create", { label: "w-bad", url, title: "x", width: 800, height: 600 });
      assert.equal(r.ok, false, url);
    }
    const label = await app.call("host_window_create", {
      label: "tessaryn-plug-1",
      url: "index.html?window=secondary",
      title: "Plug",
      width: 900,
      height: 650,
      decorations: false,
    });
    assert.equal(label, "tessaryn-plug-1");
    const [id] = await until(() => app.x11WindowsTitled("Plug").then((ids) => ids.length === 1 && ids), {
      what: "the created window",
    });
    await app.switchToLabel("tessaryn-plug-1");
    await app.waitForPage();
    await app.call("host_window_set_size", { width: 1000, height: 700 });
    await until(async () => {
      const g = await app.x11Geometry(id);
      return g.width === 1000 && g.height === 700;
    }, { what: "the new size" });
    await app.call("host_window_center");
    await app.call("host_window_set_always_on_top", { alwaysOnTop: true });
    const bad = await app.invoke("host_window_set_size", { width: -5, height: 10 });
    assert.equal(bad.ok, false);
    await app.switchToLabel("main");
  });

  it("asks the page before a window closes and follows its answer, or closes after the bound", async () => {
    // A page without the interface shell (which answers these itself): a missing page of
    // our origin still carries the IPC global, and the test answers for it.
    const probe = async (label) => {
      await app.call("host_window_create", { label, url: "no-shell.html", title: label, width: 700, height: 500 });
      await app.switchToLabel(label);
    };
    await probe("guard-1");
    await app.recordEvents("host:close-requested");
    await app.call("host_window_close");
    const asked = await app.waitForEvent("host:close-requested");
    assert.equal(asked.payload.reason, "window");
    assert.match(asked.payload.request_id, /^[0-9a-f-]{36}$/);
    // Refused: the window stays past the bound.
    await app.call("host_window_close_reply", { requestId: asked.payload.request_id, allow: false });
    await pastBound();
    await app.switchToLabel("main");
    assert.ok((await app.call("window_list_labels")).includes("guard-1"));
    // Allowed: it closes.
    await app.switchToLabel("guard-1");
    await app.call("host_window_close");
    const again = await app.waitForEvent("host:close-requested");
    // The window goes at once, so this call's answer may not reach the driver.
    await app.invoke("host_window_close_reply", { requestId: again.payload.request_id, allow: true }).catch(() => {});
    await app.switchToLabel("main");
    await until(async () => !(await app.call("window_list_labels")).includes("guard-1"), {
      what: "the allowed window to close",
    });

    // No answer: the window closes after the bound.
    await probe("guard-2");
    const started = Date.now();
    await app.call("host_window_close");
    await app.switchToLabel("main");
    await until(async () => !(await app.call("window_list_labels")).includes("guard-2"), {
      timeoutMs: 6000,
      what: "the unanswered window to close",
    });
    assert.ok(Date.now() - started >= BOUND_MS - 100, "closed before the page had its time to answer");

    // The shell's own answer: nothing unsaved, so it lets the window go at once.
    await app.switchToLabel("tessaryn-plug-1");
    await app.call("host_window_close");
    await app.switchToLabel("main");
    await until(async () => !(await app.call("window_list_labels")).includes("tessaryn-plug-1"), {
      timeoutMs: 1500,
      what: "the shell to let its window close",
    });
  });
});

// The application's process id, from the command bus's health answer.
async function pidOf(app) {
  const health = await until(
    () => fetch(`http://127.0.0.1:${app.busPort}/v1/health`).then((r) => r.ok && r.json()).catch(() => null),
    { what: "the command bus" },
  );
  return health.pid;
}

// Running, and not a zombie waiting for the driver to reap it.
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z";
  } catch {
    return false;
  }
}

// Opens a page of our origin without the interface shell that answers close requests
// itself, at once, with `window.__answer` (true, false, or null for no answer), and keeps
// what it was asked.
async function bareWindow(app, label, answer) {
  await app.switchToLabel("main");
  await app.call("host_window_create", { label, url: "no-shell.html", title: label, width: 600, height: 400 });
  await app.switchToLabel(label);
  await app.session.execute(
    `window.__answer = arguments[0];
     window.__asked = [];
     window.__TESSARYN_IPC__.listen("host:close-requested", ({ payload }) => {
       window.__asked.push(payload.reason);
       if (window.__answer !== null) {
         window.__TESSARYN_IPC__.invoke("host_window_close_reply", { requestId: payload.request_id, allow: window.__answer });
       }
     });
     return true;`,
    [answer],
  );
}

// The reasons a bare window has been asked with so far.
async function askedOf(app, label) {
  await app.switchToLabel(label);
  return app.session.execute("return window.__asked");
}

async function setAnswer(app, label, answer) {
  await app.switchToLabel(label);
  await app.session.execute("window.__answer = arguments[0]; return true;", [answer]);
}

describe("quitting", () => {
  it("asks every window; one refusal keeps them all, agreement or silence lets it quit", async () => {
    const app = await launchApp({ extraEnv: boundEnv });
    try {
      const pid = await pidOf(app);
      await bareWindow(app, "q-refuse", false);
      await bareWindow(app, "q-allow", true);
      await bareWindow(app, "q-silent", null);
      await app.switchToLabel("main");
      await app.call("host_process_exit", {});
      await pastBound();
      assert.ok(alive(pid), "quit although a page refused");
      for (const label of ["q-refuse", "q-allow", "q-silent"]) {
        assert.deepEqual(await askedOf(app, label), ["quit"], label);
      }
      await app.switchToLabel("main");
      assert.deepEqual((await app.call("window_list_labels")).sort(), ["main", "q-allow", "q-refuse", "q-silent"]);

      // Asked again: two agree, one stays silent, and the main window's interface has
      // nothing unsaved. The application ends once the silent page's time is up.
      await setAnswer(app, "q-refuse", true);
      await app.switchToLabel("main");
      const started = Date.now();
      await app.call("host_process_exit", { code: 3 });
      await until(() => !alive(pid), { timeoutMs: 8000, what: "the application to end" });
      assert.ok(Date.now() - started >= BOUND_MS - 100, "ended before the silent page had its time to answer");
    } finally {
      await app.close();
    }
  });

  it("quits on SIGTERM as the user would, and at once on a second signal", async () => {
    const app = await launchApp({ extraEnv: boundEnv });
    try {
      const pid = await pidOf(app);
      await bareWindow(app, "q-refuse", false);
      process.kill(pid, "SIGTERM");
      await pastBound();
      assert.ok(alive(pid), "SIGTERM quit although a page refused");
      assert.deepEqual(await askedOf(app, "q-refuse"), ["quit"]);

      const started = Date.now();
      process.kill(pid, "SIGINT");
      await until(() => !alive(pid), { timeoutMs: 5000, what: "the application to end" });
      assert.ok(Date.now() - started < 1500, `the second signal took ${Date.now() - started} ms`);
    } finally {
      await app.close();
    }
  });

  it("Ctrl+Q asks, the interface names what would be lost, and a confirmed quit does not ask again", async () => {
    const app = await launchApp({ extraEnv: { ...boundEnv, SHELL: "/bin/sh" } });
    try {
      const pid = await pidOf(app);
      const started = await execute(app, "desktop", "execute", { commandId: "terminal:new" });
      assert.ok(started.ok, JSON.stringify(started));
      // The new terminal takes the focus once it is shown (after its session starts); wait for
      // that before moving the focus out, or Ctrl+Q would go to the shell as it should there.
      await until(
        () =>
          app.session.execute(
            "return window.__TESSARYN_TERMINALS__?.active() != null && document.activeElement?.closest('.xterm') != null",
          ),
        { timeoutMs: 20000, what: "a running terminal with the focus" },
      );
      await app.session.execute("document.activeElement?.blur(); return true;");
      await pressChord(app, [Key.Control], "q");
      const dialog = await until(
        () => app.session.execute("return document.querySelector('[role=alertdialog]')?.textContent ?? null"),
        { what: "the quit prompt" },
      );
      assert.match(dialog, /Quit Tessaryn\?/);
      assert.match(dialog, /1 running terminal will be lost\./);
      await pastBound();
      assert.ok(alive(pid), "quit while the user was being asked");
      await app.session.execute("document.querySelector('[role=alertdialog] [data-confirm]').click(); return true;");
      await until(() => !alive(pid), { timeoutMs: 5000, what: "the confirmed quit" });
    } finally {
      await app.close();
    }
  });
});

describe("desktop behaviour across launches", () => {
  let runtime;
  before(async () => {
    runtime = await mkdtemp(join(tmpdir(), "tessaryn-runtime-"));
    await run("chmod", ["700", runtime]);
  });
  after(async () => {
    await rm(runtime, { recursive: true, force: true });
  });

  it("hands a second launch over to the running instance, which opens a window", async () => {
    const env = { XDG_RUNTIME_DIR: runtime, TESSARYN_SINGLE_INSTANCE: "1" };
    const app = await launchApp({ extraEnv: env });
    try {
      const before = await app.call("window_list_labels");
      const started = Date.now();
      await run(binaryPath(), [], { env: { ...process.env, ...env, HOME: app.home }, timeout: 15000 });
      assert.ok(Date.now() - started < 10000);
      await until(async () => (await app.call("window_list_labels")).length === before.length + 1, {
        what: "a new window in the running instance",
      });
    } finally {
      await app.close();
    }
  });

  it("answers IPC and hands over while ten silent clients hold the single-instance socket", async () => {
    const env = { XDG_RUNTIME_DIR: runtime, TESSARYN_SINGLE_INSTANCE: "1" };
    const app = await launchApp({ extraEnv: env });
    const silent = [];
    // One IPC round trip timed inside the page, without the driver's own overhead.
    const roundTripMs = () =>
      app.session.executeAsync(`const done = arguments[0]; const t = performance.now();
        window.__TESSARYN_IPC__.invoke("window_list_labels", {}).then(() => done(performance.now() - t), (e) => done(String(e)));`);
    try {
      const before = await app.call("window_list_labels");
      await roundTripMs(); // the first call of a fresh page warms it up
      const baseline = await roundTripMs();
      const socket = join(runtime, "tessaryn", "instance.sock");
      for (let i = 0; i < 10; i++) {
        const c = createConnection(socket);
        c.closedByServer = false;
        c.on("close", () => (c.closedByServer = true));
        c.on("error", () => {});
        await new Promise((resolve, reject) => c.once("connect", resolve).once("error", reject));
        silent.push(c);
      }
      // The main thread never waits on a client: the round trip completes while all ten
      // are still connected and silent.
      const roundTrip = await roundTripMs();
      console.log(`IPC round trip: ${baseline.toFixed(1)} ms alone, ${roundTrip.toFixed(1)} ms with ten silent single-instance clients`);
      assert.deepEqual(silent.filter((c) => c.closedByServer).length, 0, "a silent client was waited for and dropped");
      assert.ok(roundTrip < 2000, `the round trip hung for ${roundTrip} ms`);

      // A real hand-over still gets through.
      await run(binaryPath(), [], { env: { ...process.env, ...env, HOME: app.home }, timeout: 15000 });
      await until(async () => (await app.call("window_list_labels")).length === before.length + 1, {
        what: "a new window in the running instance",
      });
    } finally {
      for (const c of silent) c.destroy();
      await app.close();
    }
  });

  it("brings the main window back where and how big it was", async () => {
    const home = await mkdtemp(join(tmpdir(), "tessaryn-geometry-"));
    const env = { HOME: home, XDG_CONFIG_HOME: join(home, ".config"), XDG_DATA_HOME: join(home, ".local/share") };
    try {
      let app = await launchApp({ extraEnv: env });
      const [id] = await until(() => app.x11WindowsTitled("Tessaryn").then((ids) => ids.length === 1 && ids), {
        what: "the main window",
      });
      await run("xdotool", ["windowsize", id, "1100", "750"]);
      await run("xdotool", ["windowmove", id, "40", "30"]);
      await until(async () => {
        const g = await app.x11Geometry(id);
        return g.width === 1100 && g.height === 750 && g.x === 40 && g.y === 30;
      }, { what: "the moved window" });
      await new Promise((r) => setTimeout(r, 800)); // the save is debounced
      await app.close();

      app = await launchApp({ extraEnv: env });
      try {
        const [again] = await until(() => app.x11WindowsTitled("Tessaryn").then((ids) => ids.length === 1 && ids), {
          what: "the main window again",
        });
        const g = await until(async () => {
          const geometry = await app.x11Geometry(again);
          return geometry.width === 1100 && geometry;
        }, { what: "the restored size" });
        assert.deepEqual(g, { x: 40, y: 30, width: 1100, height: 750 });
      } finally {
        await app.close();
      }
    } finally {
      await rm(home, { recursive: true, force: true });
    }
  });
});
