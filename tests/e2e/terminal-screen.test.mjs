// The terminal screen in the real binary, driven with real key presses: typed keys
// reach the shell and its output lands in the emulator's buffer, resizing changes the
// PTY's size, sessions are renamed and killed, a flood stays bounded and Ctrl+C stops
// it, and a pop-out terminal ends with its window.
import assert from "node:assert/strict";
import { basename } from "node:path";
import { after, before, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { launchApp, until } from "./lib/app.mjs";
import { decodePng } from "./lib/png.mjs";
import { axe, click, doubleClick, execute, goto, Key, pressChord, screenshot, setTheme, setWindowRect, typeKeys, webProcessRssKb } from "./lib/ui.mjs";

const T = "window.__TESSARYN_TERMINALS__";

async function active(app) {
  return app.session.execute(`return ${T} ? ${T}.active() : null`);
}
async function text(app, id) {
  return app.session.execute(`return ${T}.text(arguments[0], 400)`, [id]);
}
async function terminals(app) {
  const state = await app.session.executeAsync(
    "const done = arguments[0]; Promise.resolve(window.__TESSARYN_DESKTOP_CONTROL__.getState()).then(done, (e) => done(String(e)));",
  );
  return state.terminals ?? state.data?.terminals;
}
async function tabText(app, id) {
  return app.session.execute("const t = document.querySelector(`#terminal-tab-${arguments[0]} .terminal-tab-name`); return t ? t.textContent : null;", [id]);
}
async function focusTerminal(app) {
  await app.session.execute(
    "const v = document.querySelector('.terminal-view:not([hidden]) .xterm-helper-textarea'); v && v.focus(); return !!v;",
  );
}
async function waitForText(app, id, needle, timeoutMs = 15000) {
  return until(async () => ((await text(app, id)) ?? "").includes(needle), { timeoutMs, what: `terminal text ${needle}` });
}
// Types a command and waits for a marker that only its output contains.
async function run(app, id, command, marker) {
  await focusTerminal(app);
  await typeKeys(app, `${command}\n`.replace(/\n/g, Key.Enter));
  await waitForText(app, id, marker);
}

describe("terminal screen", () => {
  let app;
  let first;
  before(async () => {
    app = await launchApp({ extraEnv: { SHELL: "/bin/bash" } });
    await goto(app, "/terminal");
    first = await until(() => active(app), { timeoutMs: 20000, what: "the first terminal session" });
    // The shell is up once it echoes.
    await run(app, first, "echo ready-$((40+2))", "ready-42");
  });
  after(async () => {
    await app?.close();
  });

  it("opens a session by itself and sends typed keys, control keys included, to the shell", async () => {
    const sessions = await app.session.execute(`return ${T}.sessions()`);
    assert.equal(sessions.length, 1);
    assert.match(sessions[0].sessionId, /^session-\d+$/);

    await run(app, first, "echo typed-$((6*7))", "typed-42");

    // Ctrl+U erases the typed line in the shell (and opens nothing in the interface);
    // Ctrl+K likewise stays with the shell instead of opening the command palette.
    await focusTerminal(app);
    await typeKeys(app, "echo wrong");
    await pressChord(app, [Key.Control], "u");
    await pressChord(app, [Key.Control], "k");
    await typeKeys(app, `echo ctrl-$((1+1))${Key.Enter}`);
    await waitForText(app, first, "ctrl-2");
    assert.doesNotMatch(await text(app, first), /wrongecho|wrong$/m);
    const dialogs = await app.session.execute("return document.querySelectorAll('[role=dialog]').length");
    assert.equal(dialogs, 0, "Ctrl+K must not open the palette while the terminal has focus");

    // Until a program sets a title, the tab is named after the shell's directory (home).
    const terms = await until(async () => {
      const t = await terminals(app);
      return t?.[0]?.title === basename(app.home) ? t : null;
    }, { what: "the tab named after the home folder" });
    assert.deepEqual(terms, [{ session_id: first, name: sessions[0].name, title: basename(app.home), exited: false, active: true }]);
  });

  it("draws a typed key's echo as soon as it is parsed, not in the next frame", async () => {
    // Each key waits for quiet; then records whether the first drawing that shows its echo
    // came before the end of the parse that brought it (drawn at once) or after (a frame).
    await focusTerminal(app);
    const order = [];
    for (const key of "abcde") {
      await sleep(150);
      await app.session.execute(
        `const term = ${T}.term(arguments[0]);
         const before = term.buffer.active.cursorX;
         const log = (window.__echoOrder = []);
         const moved = () => term.buffer.active.cursorX !== before;
         const r = term.onRender(() => moved() && !log.includes("drawn") && log.push("drawn"));
         const p = term.onWriteParsed(() => moved() && !log.includes("parsed") && log.push("parsed"));
         const t = setInterval(() => { if (log.length === 2) { r.dispose(); p.dispose(); clearInterval(t); } }, 5);
         return true;`,
        [first],
      );
      await typeKeys(app, key);
      order.push(await until(() => app.session.execute("const l = window.__echoOrder; return l.length === 2 ? l.join(' then ') : null"), { what: `the echo of ${key}` }));
    }
    assert.deepEqual(order, Array(5).fill("drawn then parsed"));
    await pressChord(app, [Key.Control], "u");
  });

  it("resizes the PTY with the pane and with zoom", async () => {
    const before = await app.session.execute(`return ${T}.size(arguments[0])`, [first]);
    await setWindowRect(app, { width: 1000, height: 640 });
    const after = await until(
      async () => {
        const s = await app.session.execute(`return ${T}.size(arguments[0])`, [first]);
        return s.cols !== before.cols || s.rows !== before.rows ? s : null;
      },
      { what: "a new terminal size after the window resize" },
    );
    await sleep(300); // the resize is debounced on its way to the host
    await run(app, first, "stty size; echo size-done", `${after.rows} ${after.cols}`);

    const font = await app.session.execute(`return ${T}.fontSize()`);
    await focusTerminal(app);
    await pressChord(app, [Key.Control], "=");
    await until(async () => (await app.session.execute(`return ${T}.fontSize()`)) === font + 1, { what: "zoom in" });
    const zoomed = await until(
      async () => {
        const s = await app.session.execute(`return ${T}.size(arguments[0])`, [first]);
        return s.cols < after.cols || s.rows < after.rows ? s : null;
      },
      { what: "fewer cells after zooming in" },
    );
    await sleep(300);
    await run(app, first, "stty size", `${zoomed.rows} ${zoomed.cols}`);
    await pressChord(app, [Key.Control], "0");
    await until(async () => (await app.session.execute(`return ${T}.fontSize()`)) === 13, { what: "zoom reset" });
    await setWindowRect(app, { width: 1400, height: 900 });
  });

  it("renames a session by double-click and ends it with the tab showing the exit", async () => {
    await focusTerminal(app);
    await pressChord(app, [Key.Control, Key.Shift], "t");
    const second = await until(async () => {
      const id = await active(app);
      return id && id !== first ? id : null;
    }, { what: "a second session" });
    await run(app, second, "echo second-$((3*3))", "second-9");

    await doubleClick(app, `#terminal-tab-${second}`);
    await until(() => app.session.execute("return !!document.querySelector('.terminal-tab-rename')"), { what: "the rename field" });
    await pressChord(app, [Key.Control], "a");
    await typeKeys(app, `builds${Key.Enter}`);
    await until(
      async () => (await app.session.execute(`return ${T}.sessions()`)).some((s) => s.sessionId === second && s.name === "builds"),
      { what: "the new name" },
    );
    // The user's name wins over the title a program sets.
    await run(app, second, "printf '\\033]0;prog-%s\\007' title; echo set-$((2*5))", "set-10");
    assert.equal(await tabText(app, second), "builds");
    assert.equal((await terminals(app)).find((t) => t.session_id === second).title, "builds");

    await app.recordEvents("terminal:exit");
    await click(app, "button[aria-label='End this session']");
    await app.waitForEvent("terminal:exit", { pred: (e) => e.payload.sessionId === second });
    await waitForText(app, second, "[Process exited]");
    await until(
      () => app.session.execute(`return document.querySelector('#terminal-tab-${second}').textContent.includes('exited')`),
      { what: "the exited marker on the tab" },
    );
    assert.deepEqual(await app.invoke("terminal_send_input", { sessionId: second, data: "x" }), {
      ok: false,
      error: `Session ${second} not found`,
    });
    // The tab stays until closed.
    await click(app, `#terminal-tab-${second} .terminal-tab-close`);
    await until(async () => (await app.session.execute(`return ${T}.sessions()`)).length === 1, { what: "the closed tab" });
  });

  it("keeps the page's memory bounded in a flood and stops it with Ctrl+C", async (t) => {
    // Bounded memory and a quick Ctrl+C need the host to wait for the page's
    // acknowledgement of each batch; older hosts deliver without waiting.
    const acks = await app.session.execute(`
      const stop = window.__TESSARYN_IPC__.listen("tessaryn-ack-probe", () => new Promise(() => {}));
      const r = window.__TESSARYN_DELIVER__ && window.__TESSARYN_DELIVER__('[{"event":"tessaryn-ack-probe","payload":null}]');
      stop();
      return !!(r && typeof r.then === "function");`);
    if (!acks) {
      t.skip("the host does not wait for the page's acknowledgement of event batches");
      return;
    }
    await until(async () => (await active(app)) === first, { what: "the first session active again" });
    const idle = await webProcessRssKb(app);
    assert.ok(idle.maxKb > 0, "the web process is found");
    await focusTerminal(app);
    await typeKeys(app, `yes tessaryn-flood-line${Key.Enter}`);
    await waitForText(app, first, "tessaryn-flood-line\ntessaryn-flood-line");
    let peak = idle.maxKb;
    for (let i = 0; i < 12; i++) {
      await sleep(500);
      peak = Math.max(peak, (await webProcessRssKb(app)).maxKb);
    }
    // The interface still answers while the flood runs.
    const t0 = Date.now();
    await app.session.execute("return 1");
    const pageLatency = Date.now() - t0;

    await focusTerminal(app);
    await pressChord(app, [Key.Control], "c");
    const stopped = Date.now();
    await typeKeys(app, `echo after-flood-$((2*21))${Key.Enter}`);
    await waitForText(app, first, "after-flood-42", 30000);
    const stopMs = Date.now() - stopped;
    const growthMb = (peak - idle.maxKb) / 1024;
    console.log(`flood: idle ${Math.round(idle.maxKb / 1024)} MB, peak +${growthMb.toFixed(0)} MB, page answered in ${pageLatency} ms, prompt back ${stopMs} ms after Ctrl+C`);
    // The garbage collector's timing moves this figure by about 100 MB between runs of the
    // same build (226-319 MB seen); a host that did not wait for the page's acknowledgements
    // would hand it the whole flood, several times this in six seconds.
    assert.ok(growthMb < 450, `web process grew by ${growthMb.toFixed(0)} MB during the flood`);
  });

  it("shows the ^C and the prompt after a flood without another key, every time", async () => {
    await until(async () => (await active(app)) === first, { what: "the first session active again" });
    await run(app, first, "PS1='flood-''prompt> '; echo ps1-$((3+4))", "ps1-7");
    const tail = async () =>
      app.session.execute(
        `const t = ${T}.term(arguments[0]); const b = t.buffer.active;
         const lines = [];
         for (let y = 0; y < b.length; y++) lines.push(b.getLine(y).translateToString(true));
         while (lines.length && lines[lines.length - 1].trim() === "") lines.pop();
         // Whether the last line is on the screen (the view follows the output).
         const shown = b.viewportY === b.baseY && lines.length - 1 >= b.viewportY && lines.length - 1 < b.viewportY + t.rows;
         return { last: lines.slice(-2), shown, backlog: ${T}.backlog ? ${T}.backlog(arguments[0]) : null };`,
        [first],
      );
    const floods = ["seq 1 10000000", "yes | head -c 100M", "seq 1 10000000", "yes | head -c 100M"];
    const times = [];
    for (const flood of floods) {
      await focusTerminal(app);
      await typeKeys(app, `${flood}${Key.Enter}`);
      await until(async () => /^(\d+|y)$/.test((await tail()).last.at(-1) ?? ""), { what: `${flood} running` });
      // Long enough for the host's and the page's budgets to fill.
      await sleep(1500);
      const during = await tail();
      await pressChord(app, [Key.Control], "c");
      const t0 = Date.now();
      // No other key: the "^C" and the prompt must come by themselves. The bound is where
      // a person would call the terminal hung; the figure itself is printed. The "^C" can
      // land inside a cut flood line (the output after a carriage return was dropped).
      let seen = null;
      await until(
        async () => {
          seen = await tail();
          return seen.last.length === 2 && seen.last[0].includes("^C") && seen.last[1].trimEnd() === "flood-prompt>" && seen.shown;
        },
        { timeoutMs: 3000, intervalMs: 20, what: `the prompt after Ctrl+C stopped ${flood}` },
      ).catch((e) => {
        e.message += `; the terminal ended with ${JSON.stringify(seen)}`;
        throw e;
      });
      times.push(Date.now() - t0);
      console.log(`${flood}: page backlog before Ctrl+C ${JSON.stringify(during.backlog)}, prompt shown ${times.at(-1)} ms after it`);
    }
    console.log(`Ctrl+C to prompt: ${times.join(", ")} ms`);
  });

  it("leaves the terminal with F6 and opens the palette with Ctrl+Shift+P, while Ctrl+K stays with the shell", async () => {
    await until(async () => (await active(app)) === first, { what: "the first session active again" });
    const focusState = () =>
      app.session.execute(`const a = document.activeElement;
        const area = a && a.closest("[data-area]");
        return { inTerminal: !!(a && a.closest(".xterm")), area: area ? area.getAttribute("data-area") : null,
                 label: area ? area.getAttribute("aria-label") : null, role: area ? area.tagName.toLowerCase() : null };`);
    const paletteOpen = async () => {
      const state = await app.session.executeAsync(
        "const done = arguments[0]; Promise.resolve(window.__TESSARYN_DESKTOP_CONTROL__.getState()).then(done, (e) => done(String(e)));",
      );
      return (state.panels ?? state.data?.panels)?.command_palette;
    };

    // readline's kill-line: the cursor goes back before "REMOVED" and Ctrl+K cuts it.
    await focusTerminal(app);
    await typeKeys(app, "echo kept-$((2+3))REMOVED");
    await typeKeys(app, Key.ArrowLeft.repeat(7));
    await pressChord(app, [Key.Control], "k");
    await typeKeys(app, Key.Enter);
    await waitForText(app, first, "\nkept-5\n");
    assert.doesNotMatch(await text(app, first), /^kept-5REMOVED$/m);
    assert.equal(await paletteOpen(), false, "Ctrl+K must reach the shell, not open the palette");

    // Ctrl+Shift+P opens the palette from the terminal; Escape gives the terminal its keys back.
    await focusTerminal(app);
    await pressChord(app, [Key.Control, Key.Shift], "p");
    await until(paletteOpen, { what: "state.panels.command_palette" });
    assert.equal(await app.session.execute("return document.activeElement.getAttribute('aria-label')"), "Search actions");
    await typeKeys(app, Key.Escape);
    await until(async () => (await paletteOpen()) === false, { what: "the palette closed" });
    await until(async () => (await focusState()).inTerminal, { what: "focus back in the terminal" });

    // F6 leaves the terminal for the next area (a named landmark); Shift+F6 comes back to
    // the terminal itself, where typing reaches the shell again.
    assert.deepEqual(await focusState(), { inTerminal: true, area: "main", label: "Terminal", role: "main" });
    await typeKeys(app, Key.F6);
    const next = await focusState();
    assert.equal(next.inTerminal, false);
    assert.ok(["details", "navigation", "dock"].includes(next.area), JSON.stringify(next));
    assert.ok(next.label, "the area is named");
    await pressChord(app, [Key.Shift], Key.F6);
    assert.deepEqual(await focusState(), { inTerminal: true, area: "main", label: "Terminal", role: "main" });
    await typeKeys(app, `echo back-$((4+4))${Key.Enter}`);
    await waitForText(app, first, "back-8");
  });

  it("names the tab by what runs: the program's title, else the working directory", async () => {
    await until(async () => (await active(app)) === first, { what: "the first session active again" });
    const titled = (want) =>
      until(async () => {
        const snap = (await terminals(app)).find((t) => t.session_id === first);
        return snap.title === want && (await tabText(app, first)) === want;
      }, { what: `the tab titled ${want}` });
    await run(app, first, "cd /tmp; echo in-$((5+5))", "in-10");
    await titled("tmp");
    // OSC 2, then OSC 0, set the title; an empty title falls back to the directory.
    await run(app, first, "printf '\\033]2;vim notes.md\\007'; echo t-$((1+1))", "t-2");
    await titled("vim notes.md");
    await run(app, first, "printf '\\033]0;make: building\\007'; echo t-$((1+2))", "t-3");
    await titled("make: building");
    await run(app, first, "printf '\\033]0;\\007'; echo t-$((1+3))", "t-4");
    await titled("tmp");
    // A shell that reports its directory (OSC 7) is believed over the process's.
    await run(app, first, "printf '\\033]7;file://host/var/log%%20files\\007'; echo t-$((1+4))", "t-5");
    await titled("log files");
    await run(app, first, "printf '\\033]0;tessaryn build\\007'; clear", "");
    await titled("tessaryn build");
    const sessions = await app.session.execute(`return ${T}.sessions()`);
    assert.equal(sessions.find((t) => t.sessionId === first).name, "shell-1", "the session's own name is unchanged");
  });

  it("lets an agent read the screen over the bus: visible rows and the cursor", async () => {
    await until(async () => (await active(app)) === first, { what: "the first session active again" });
    await run(app, first, "clear; printf 'line one   \\n  indented\\n'", "indented");
    const screen = await until(async () => {
      const r = await execute(app, "terminal", "read_screen", {});
      return r.ok && r.value.lines.at(-1) === "flood-prompt>" ? r.value : null;
    }, { what: "the screen after clear" });
    assert.deepEqual(screen, { session_id: first, lines: ["line one", "  indented", "flood-prompt>"], cursor: { row: 2, col: 14 } });
    assert.deepEqual((await execute(app, "terminal", "read_screen", { session_id: first })).value, screen);
    assert.deepEqual(await execute(app, "terminal", "read_screen", { session_id: "session-77" }), {
      ok: false,
      status: 404,
      error: "Session session-77 not found",
    });
  });

  it("finds in the scroll-back with every match highlighted and N of M", async () => {
    await until(async () => (await active(app)) === first, { what: "the first session active again" });
    await run(app, first, "clear; printf 'zeb%s and more\\n' ra ra ra", "ra and more");
    await focusTerminal(app);
    await pressChord(app, [Key.Control, Key.Shift], "f");
    await until(() => app.session.execute("return document.activeElement?.getAttribute('aria-label') === 'Find in terminal'"), {
      what: "the find field",
    });
    await typeKeys(app, "zebra");
    const count = () => app.session.execute("return document.querySelector('.terminal-search-count')?.textContent ?? ''");
    const first3 = await until(async () => ((await count()).match(/^([123]) of 3$/) ? count() : null), { what: "N of 3" });
    const highlighted = await app.session.execute(
      "return document.querySelectorAll('.terminal-view:not([hidden]) .xterm-decoration-container .xterm-decoration').length",
    );
    assert.ok(highlighted >= 3, `${highlighted} matches highlighted`);
    await typeKeys(app, Key.Enter);
    await until(async () => (await count()) !== first3 && /^[123] of 3$/.test(await count()), { what: "the next match" });
    for (const theme of ["light", "dark"]) {
      await setTheme(app, theme);
      await sleep(300);
      console.log(`screenshot: ${await screenshot(app, `terminal-find-${theme}`)}`);
    }
    await setTheme(app, "system");
    await typeKeys(app, "xyzzy-none");
    await until(async () => (await count()) === "No results", { what: "No results" });
    await typeKeys(app, Key.Escape);
    await until(async () => (await app.session.execute("return !!document.querySelector('.terminal-search')")) === false, {
      what: "the find bar closed",
    });
    assert.equal(await app.session.execute("return !!document.activeElement?.closest('.xterm')"), true, "focus back in the terminal");
  });

  it("passes axe and looks right in light and dark", async () => {
    await setWindowRect(app, { width: 1280, height: 800 });
    await run(app, first, "clear; printf '\\033[1;32mgreen\\033[0m \\033[1;34mblue\\033[0m \\033[31mred\\033[0m plain\\n'; ls -la / | head -5", "plain");
    for (const theme of ["light", "dark"]) {
      await setTheme(app, theme);
      await sleep(300);
      console.log(`screenshot: ${await screenshot(app, `terminal-${theme}`)}`);
    }
    await setTheme(app, "system");
    const violations = await axe(app, ".terminal-screen", { disable: [] });
    // xterm's own hidden helper textarea and rows are outside our control; anything of
    // ours must be clean.
    const ours = violations.filter((v) => !v.nodes.every((n) => n.includes("xterm")));
    assert.deepEqual(ours, []);
  });

  it("repaints in the new theme after the screen was left and shown again", async () => {
    await setTheme(app, "light");
    await goto(app, "/records");
    await until(() => app.session.execute("return !!document.querySelector('.records')"), { what: "the records screen" });
    // The window changes size while the terminal is out of the document.
    await setWindowRect(app, { width: 900, height: 640 });
    await sleep(300);
    await goto(app, "/terminal");
    await until(async () => (await active(app)) === first, { what: "the terminal shown again" });
    await sleep(300);
    await setTheme(app, "dark");
    await sleep(300);
    const box = await app.session.execute(
      "const b = document.querySelector('.terminal-view:not([hidden])').getBoundingClientRect(); return { x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height * 0.75), dpr: devicePixelRatio };",
    );
    const png = decodePng(Buffer.from(await app.screenshot(), "base64"));
    const [r, g, b] = png.pixelAt(Math.round(box.x * box.dpr), Math.round(box.y * box.dpr));
    assert.ok(r + g + b < 3 * 80, `the terminal's empty area is rgb(${r}, ${g}, ${b}) in the dark theme`);
    await setTheme(app, "system");
    await setWindowRect(app, { width: 1280, height: 800 });
  });

  it("works the same in a pop-out window whose sessions end with it", async () => {
    const labels = await app.call("window_list_labels");
    await click(app, "button[aria-label='Open a terminal in a new window']");
    const label = await until(async () => (await app.call("window_list_labels")).find((l) => !labels.includes(l)), {
      what: "the pop-out window",
    });
    await app.recordEvents("terminal:exit");
    await app.switchToLabel(label);
    await app.waitForPage();
    const id = await until(() => active(app), { timeoutMs: 20000, what: "the pop-out's session" });
    await run(app, id, "echo popout-$((5*5))", "popout-25");
    await app.session.execute(
      "setTimeout(() => window.__TESSARYN_IPC__.invoke('host_window_close', { force: true }), 100); return true;",
    );
    await app.switchToLabel("main");
    await app.waitForEvent("terminal:exit", { pred: (e) => e.payload.sessionId === id, timeoutMs: 15000 });
    // The main window's own session is untouched.
    await run(app, first, "echo still-$((1+2))", "still-3");
  });
});
