// The agent chat in the real binary with the reference runtime (tools/tzagent) in the
// test's $HOME/.local/bin: the chat starts it through the installer, streams a turn,
// loads a remote image in an answer only after the person's click, stops a run, reports a
// missing runtime, shares one start between two chats, and, with
// UI control on, lets the runtime fill a record form through the command bus.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { launchApp, until } from "./lib/app.mjs";
import { freePort } from "./lib/webdriver.mjs";
import {
  axe,
  click,
  installRuntime,
  newChat,
  runtimeHealth,
  runtimeRuns,
  screenshot,
  setTheme,
  stopRuntime,
  type,
  uninstallRuntime,
  waitIn,
} from "./lib/agent-kit.mjs";

function recordDomEvents(app) {
  return app.session.execute(`
    const first = window.__agentDomEvents === undefined;
    window.__agentDomEvents = [];
    if (first) {
      for (const name of ["tessaryn:gateway-starting", "tessaryn:gateway-started"]) {
        window.addEventListener(name, (e) => window.__agentDomEvents.push({ name, detail: e.detail }));
      }
    }`);
}

const lastAssistant = `const all = document.querySelectorAll('.msg.assistant:not(.live)'); const m = all[all.length - 1];
  return m ? { status: m.dataset.status, text: m.querySelector('[data-chat-text]')?.textContent ?? '', html: m.innerHTML,
    steps: [...m.querySelectorAll('details.step')].map((s) => s.dataset.status), error: m.querySelector('[data-run-error]')?.textContent ?? null } : null;`;

describe("agent chat", () => {
  let app;
  const ports = [];
  before(async () => {
    app = await launchApp();
    await installRuntime(app.home);
  });
  after(async () => {
    for (const p of ports) await stopRuntime(p);
    await app?.close();
  });

  it("starts the runtime, streams a turn with steps and completes, rendering nothing live from its text", async () => {
    const port = await freePort();
    ports.push(port);
    await newChat(app, port);
    await recordDomEvents(app);
    await type(app, "#agent-composer", "Hello <img src=x onerror=\"window.__pwned=1\"> [x](javascript:window.__pwned=2)\uE007");
    // While it streams: a live turn with steps.
    await waitIn(app, "return document.querySelector('.msg.live details.step') !== null", [], { timeoutMs: 20000, what: "a streamed step" });
    const done = await waitIn(app, `${lastAssistant.replace("return m ?", "return m && m.dataset.status === 'completed' ?")}`, [], {
      timeoutMs: 20000,
      what: "the completed turn",
    });
    assert.match(done.text, /Done\./);
    assert.ok(done.steps.length >= 2, JSON.stringify(done.steps));
    assert.ok(done.steps.includes("failed"), "the failed step is shown as failed");
    // The echoed markup is shown inertly.
    assert.equal(await app.session.execute("return window.__pwned ?? null"), null);
    assert.doesNotMatch(done.html, /onerror|javascript:/i);
    const userText = await app.session.execute("const u = document.querySelectorAll('.msg.user .user-text'); return u[u.length - 1].textContent");
    assert.match(userText, /<img src=x onerror/);

    // The chat started the runtime itself: installed check, start script, then polls.
    const events = await app.session.execute("return window.__agentDomEvents");
    assert.deepEqual(events.map((e) => e.name), ["tessaryn:gateway-starting", "tessaryn:gateway-started"]);
    assert.deepEqual(events[1].detail, { port, success: true });
    assert.ok(await runtimeHealth(port));
    const log = await readFile(join(app.home, ".tessaryn/logs/agent.log"), "utf8");
    assert.match(log, new RegExp(`listening on http://127\\.0\\.0\\.1:${port}`));

    // What reached the runtime: the composed request.
    const [run] = await runtimeRuns(port);
    assert.equal(run.body.model, "gemini-flash-lite-latest");
    assert.equal(run.body.session_id, run.chat_id);
    assert.equal(run.headers["x-tessaryn-api-url"], "http://localhost:8010/v1");
    assert.equal(run.body.user_context.ui_context.chat.running, true);
    for (const theme of ["light", "dark"]) {
      await setTheme(app, theme);
      await screenshot(app, `agent-${theme}`);
    }
    assert.deepEqual(await axe(app, ".screen.agent"), []);
  });

  it("loads a remote image in an answer only after the click on its host", async () => {
    const seen = [];
    const pixel = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
    const server = createServer((req, res) => {
      seen.push(req.url);
      res.writeHead(200, { "Content-Type": "image/png", "Cache-Control": "no-store" });
      res.end(pixel);
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const host = `127.0.0.1:${server.address().port}`;
    try {
      // The demo turn quotes the message back as Markdown, image included.
      await type(app, "#agent-composer", `Look at ![chart](http://${host}/chat.png)\uE007`);
      const last = "const all = document.querySelectorAll('.msg.assistant:not(.live)'); const m = all[all.length - 1];";
      await waitIn(app, `${last} return !!m && m.dataset.status === 'completed' && !!m.querySelector('img[alt=chart]');`, [], {
        timeoutMs: 20000,
        what: "the completed turn quoting the image",
      });
      const shown = await app.session.execute(`${last} const i = m.querySelector('img[alt=chart]');
        return { src: i.getAttribute('src'), cls: i.className, button: m.querySelector('button[data-load-host]')?.textContent ?? null };`);
      assert.deepEqual(shown, { src: null, cls: "remote-blocked", button: `Load images from ${host}` });
      // Every image the page asked for before the sentinel has reached the server by then.
      await app.session.execute("new Image().src = arguments[0]; return true;", [`http://${host}/sentinel.png`]);
      await until(() => seen.includes("/sentinel.png"), { what: "the sentinel" });
      assert.deepEqual(seen, ["/sentinel.png"]);
      await screenshot(app, "agent-blocked-image");
      await app.session.execute(`${last} m.querySelector('button[data-load-host]').setAttribute('data-e2e-load', ''); return true;`);
      await click(app, "[data-e2e-load]");
      await until(() => seen.includes("/chat.png"), { what: "the image after the click" });
      await waitIn(app, `${last} const i = m.querySelector('img[alt=chart]'); return i.complete && i.naturalWidth === 1;`, [], { what: "the image shown" });
    } finally {
      await new Promise((r) => server.close(r));
    }
  });

  it("Stop ends a streaming run", async () => {
    const port = ports[0];
    await type(app, "#agent-composer", "/slow 30\uE007");
    await waitIn(app, "return document.querySelector('.msg.live')?.dataset.turnStatus === 'streaming'", [], { what: "the run to stream" });
    await click(app, "[data-action='stop']");
    const stopped = await waitIn(app, `${lastAssistant.replace("return m ?", "return m && m.dataset.status === 'stopped' ?")}`, [], {
      timeoutMs: 5000,
      what: "the stopped turn",
    });
    assert.match(stopped.text, /tick 1\./);
    await until(async () => (await runtimeRuns(port)).some((r) => r.input === "/slow 30" && r.state === "aborted"), {
      what: "the runtime to see the run end",
    });
    assert.equal(await app.session.execute("return document.querySelector('[data-action=\"send\"]') !== null"), true);
  });

  it("a finished run keeps its layout, and Escape stops a running run", async () => {
    // Every frame: where the turn's first step and its text sit, live or kept.
    await app.session.execute(`
      window.__turnFrames = [];
      const frame = () => {
        const all = document.querySelectorAll('.msg.assistant');
        const m = all[all.length - 1];
        const step = m?.querySelector('details.step');
        const text = m?.querySelector('[data-chat-text]');
        // The live text's element is marked: the kept message must show the same one.
        if (text && m.classList.contains('live')) text.__wasLive = true;
        if (m && step && text) window.__turnFrames.push({ live: m.classList.contains('live'), same: text.__wasLive === true, step: step.getBoundingClientRect().top - m.getBoundingClientRect().top,
          text: text.getBoundingClientRect().top - m.getBoundingClientRect().top, textHeight: text.getBoundingClientRect().height });
        if (!window.__turnFramesDone) requestAnimationFrame(frame);
      };
      window.__turnFramesDone = false;
      requestAnimationFrame(frame);`);
    await type(app, "#agent-composer", "Once more, please\uE007");
    await waitIn(app, `${lastAssistant.replace("return m ?", "return m && m.dataset.status === 'completed' && /Once more/.test(m.textContent) ?")}`, [], {
      timeoutMs: 20000,
      what: "the completed turn",
    });
    // Frames go on until the kept message has shown for a few of them.
    await waitIn(app, "return window.__turnFrames.filter((f) => !f.live).length >= 3");
    const frames = await app.session.execute("window.__turnFramesDone = true; return window.__turnFrames");
    const lastLive = frames.findLastIndex((f) => f.live);
    assert.ok(lastLive >= 0 && lastLive < frames.length - 1, JSON.stringify(frames.slice(-5)));
    const [before, after] = [frames[lastLive], frames[lastLive + 1]];
    // The steps stay where they were (nothing folds away) and the text does not move.
    assert.equal(after.step, before.step, JSON.stringify({ before, after }));
    assert.ok(Math.abs(after.text - before.text) <= 1, JSON.stringify({ before, after }));
    // The kept message took the running turn's elements over (nothing was rendered again).
    assert.equal(after.same, true, JSON.stringify({ before, after }));

    await type(app, "#agent-composer", "/slow 30\uE007");
    await waitIn(app, "return document.querySelector('.msg.live')?.dataset.turnStatus === 'streaming'", [], { what: "the run to stream" });
    await type(app, "#agent-composer", "\uE00C");
    await waitIn(app, `${lastAssistant.replace("return m ?", "return m && m.dataset.status === 'stopped' ?")}`, [], { timeoutMs: 5000, what: "the stopped turn" });
    assert.equal(await app.session.execute("return document.activeElement?.id ?? null"), "agent-composer");
  });

  it("without an installed runtime shows the error naming the start command", async () => {
    const port = await freePort();
    await uninstallRuntime(app.home);
    try {
      await newChat(app, port);
      await type(app, "#agent-composer", "anyone there?\uE007");
      const failed = await waitIn(app, `${lastAssistant.replace("return m ?", "return m && m.dataset.status === 'error' ?")}`, [], {
        timeoutMs: 20000,
        what: "the error",
      });
      assert.match(failed.error, /Tessaryn Agent CLI \(tzagent\) is not installed\./);
      assert.match(failed.error, new RegExp(`tzagent server start host --port ${port}`));
      assert.equal(await runtimeHealth(port), null);
    } finally {
      await installRuntime(app.home);
    }
  });

  it("two chats sending at once start one runtime", async () => {
    const port = await freePort();
    ports.push(port);
    const a = await newChat(app, port);
    const b = await newChat(app, port);
    await recordDomEvents(app);
    const answers = await app.session.executeAsync(
      `const [a, b, done] = arguments; const c = window.__TESSARYN_DESKTOP_CONTROL__;
       Promise.all([c.execute("agent", "chat_inject", { chat_id: a, text: "first", send: true }),
                    c.execute("agent", "chat_inject", { chat_id: b, text: "second", send: true })]).then(done, (e) => done(String(e)));`,
      [a, b],
    );
    assert.ok(Array.isArray(answers), JSON.stringify(answers));
    await until(async () => (await runtimeHealth(port)) && (await runtimeRuns(port)).filter((r) => r.state === "completed").length === 2, {
      timeoutMs: 30000,
      what: "both runs to complete",
    });
    const events = await app.session.execute("return window.__agentDomEvents.map((e) => e.name)");
    assert.deepEqual(events, ["tessaryn:gateway-starting", "tessaryn:gateway-started"]);
    const log = await readFile(join(app.home, ".tessaryn/logs/agent.log"), "utf8");
    assert.equal(log.split("\n").filter((l) => l.includes(`:${port} (pid`)).length, 1, log);
    const chats = new Set((await runtimeRuns(port)).map((r) => r.chat_id));
    assert.deepEqual(chats, new Set([a, b]));
  });

  it("with UI control on, the runtime fills a field of an open record form while the chat streams", async () => {
    const port = ports[0];
    await app.call("command_bus_set_enabled", { enabled: true });
    try {
      await newChat(app, port);
      await type(app, "#agent-composer", "Open a new contact and set first_name to Ada\uE007");
      const done = await waitIn(app, `${lastAssistant.replace("return m ?", "return m && m.dataset.status === 'completed' ?")}`, [], {
        timeoutMs: 30000,
        what: "the completed turn",
      });
      assert.match(done.text, /set the field first_name to "Ada"/, done.text);
      const state = await app.session.executeAsync("const [done] = arguments; Promise.resolve(window.__TESSARYN_DESKTOP_CONTROL__.getState()).then(done, (e) => done(String(e)));");
      const text = JSON.stringify(state);
      assert.match(text, /"first_name"/);
      assert.match(text, /"Ada"/);
      const run = (await runtimeRuns(port)).find((r) => r.input.startsWith("Open a new contact"));
      assert.deepEqual(run.bus_calls.map((c) => c.what).filter((w) => w !== "state"), ["catalog", "form:open_new", "form:set_field"]);
      assert.ok(run.bus_calls.every((c) => c.status === 200), JSON.stringify(run.bus_calls));
      await screenshot(app, "agent-ui-control");
    } finally {
      await app.call("command_bus_set_enabled", { enabled: false });
    }
  });
});

// An agent server whose stream carries one event nested 100,000 levels deep: the run ends
// with an error naming the nesting limit and the application keeps running.
describe("agent stream input", () => {
  let app;
  let server;
  before(async () => {
    app = await launchApp();
    const deep = "[".repeat(100000) + "]".repeat(100000);
    server = createServer((req, res) => {
      if (req.method === "POST" && req.url === "/v1/runs") {
        res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify({ run_id: "deep-run" }));
      } else if (req.url === "/v1/runs/deep-run/events") {
        res.writeHead(200, { "content-type": "text/event-stream" });
        res.write('data: {"event":"message.delta","delta":"before"}\n\n');
        res.end(`data: {"event":"message.delta","delta":${deep}}\n\ndata: {"event":"message.delta","delta":"after"}\n\n`);
      } else {
        res.writeHead(404).end();
      }
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  });
  after(async () => {
    await app?.close();
    server?.close();
  });

  it("ends the run with an error naming the nesting limit and keeps the application running", async () => {
    const url = `http://127.0.0.1:${server.address().port}/v1/runs`;
    await app.recordEvents("tzagent-run-error");
    await app.call("tzagent_run_request", { data: { chat_id: "deep-chat", url, body: { message: "hi" } } });
    const failed = await app.waitForEvent("tzagent-run-error", { pred: (e) => e.payload.chat_id === "deep-chat", timeoutMs: 20000 });
    assert.deepEqual(failed.payload, {
      chat_id: "deep-chat",
      run_id: "deep-run",
      error: "Event stream event: JSON is nested deeper than the limit of 256 levels",
    });
    assert.ok(Array.isArray(await app.call("window_list_labels")));
  });
});
