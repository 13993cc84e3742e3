// Turns of one chat sent back to back, each as soon as the state snapshot reports the
// chat as not running, against the reference runtime: a short run, then a run that
// keeps its stream open after its completion and sends a late delta, a step and a second
// completion once the next run streams (`/late`), then a run that ticks for two seconds.
// The last turn must stay running until its own run ends and never show the earlier
// run's text.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { launchApp, until } from "./lib/app.mjs";
import { freePort } from "./lib/webdriver.mjs";
import { installRuntime, newChat, runtimeRuns, startRuntime, stopRuntime, waitIn } from "./lib/agent-kit.mjs";

const LATE_TEXT = "LATE TEXT OF THE EARLIER RUN";
const TURNS = ["/stream 5 8", "/late", "/slow 2"];

// In the page: every run event of the chat, each with the state snapshot's `running`
// read once the chat has handled the event (a task later), and the live turn's text.
const RECORD = `
const [chatId, names] = arguments;
window.__runLog = [];
for (const name of names) {
  window.__TESSARYN_IPC__.listen(name, (e) => {
    if (e.payload?.chat_id !== chatId) return;
    setTimeout(() => {
      const chat = window.__TESSARYN_DESKTOP_CONTROL__.getState().chat;
      const live = document.querySelector('.msg.live');
      window.__runLog.push({ name, run_id: e.payload.run_id ?? null, running: chat?.running ?? null,
        live: live ? live.textContent : null });
    }, 0);
  });
}
return true;`;

// In the page: sends each text once the snapshot reports the chat as not running
// (checked every millisecond), and answers what each send was told.
const DRIVE = `
const [chatId, texts, done] = arguments;
const control = window.__TESSARYN_DESKTOP_CONTROL__;
const running = () => control.getState().chat?.running === true;
const tick = () => new Promise((r) => setTimeout(r, 1));
(async () => {
  const answers = [];
  for (const text of texts) {
    const deadline = Date.now() + 20000;
    while (running()) {
      if (Date.now() > deadline) return done({ answers, error: "still running before " + text });
      await tick();
    }
    window.__runLog.push({ name: "send", text });
    const answer = await control.execute("agent", "chat_inject", { chat_id: chatId, text, send: true });
    answers.push(answer);
    if (!answer.ok) return done({ answers, error: "send of " + text + " refused" });
    // Until the new turn is reported running, the chat is not idle: a send now would be early.
    const until = Date.now() + 5000;
    while (!running()) {
      if (Date.now() > until) return done({ answers, error: "the turn of " + text + " was never reported running" });
      await tick();
    }
  }
  done({ answers, error: null });
})().catch((e) => done({ answers: [], error: String(e) }));`;

const RUN_EVENTS = [
  "tzagent-run-message-delta",
  "tzagent-run-activity-narration",
  "tzagent-run-iteration-boundary",
  "tzagent-run-step-delta",
  "tzagent-run-step-completed",
  "tzagent-run-subagent-status",
  "tzagent-run-complete",
  "tzagent-run-error",
];

const messages = `return [...document.querySelectorAll('.messages .msg:not(.live)')].map((m) =>
  ({ role: m.dataset.role, status: m.dataset.status ?? null, text: m.textContent }));`;

describe("agent chat turns back to back", () => {
  let app;
  let port;
  let runtime;
  before(async () => {
    app = await launchApp();
    await installRuntime(app.home);
    port = await freePort();
    runtime = await startRuntime(port);
  });
  after(async () => {
    await stopRuntime(port);
    runtime?.kill();
    await app?.close();
  });

  it("a turn sent while the earlier run still sends takes only its own run's events", async () => {
    const chatId = await newChat(app, port);
    await app.session.execute(RECORD, [chatId, RUN_EVENTS]);
    const drove = await app.session.executeAsync(DRIVE, [chatId, TURNS]);
    assert.equal(drove.error, null, JSON.stringify(drove));

    // The runtime saw the three runs in order; the earlier run sent its late events.
    const runs = await until(
      async () => {
        const mine = (await runtimeRuns(port)).filter((r) => r.chat_id === chatId);
        return mine.length === TURNS.length && mine;
      },
      { what: "the three run requests" },
    );
    assert.deepEqual(
      runs.map((r) => r.input),
      TURNS,
    );
    const [, late, slow] = runs;

    // Sentinel: the second (late) completion of the earlier run has reached the page
    // while the new run still ticks.
    await waitIn(app, "return window.__runLog.filter((e) => e.run_id === arguments[0] && e.name === 'tzagent-run-complete').length === 2", [late.run_id], {
      timeoutMs: 20000,
      what: "the late completion of the earlier run",
    });
    // The new turn ends with its own run: its message holds its ticks and nothing late.
    const shown = await waitIn(app, `const m = (() => { ${messages} })(); return m.length === 6 && m[5].status === 'completed' && m`, [], {
      timeoutMs: 20000,
      what: "the last turn to complete",
    });
    assert.deepEqual(
      shown.map((m) => [m.role, m.status]),
      [
        ["user", null],
        ["assistant", "completed"],
        ["user", null],
        ["assistant", "completed"],
        ["user", null],
        ["assistant", "completed"],
      ],
    );
    assert.match(shown[3].text, /The earlier answer\./);
    assert.match(shown[5].text, /tick 1\./);
    assert.ok(shown.every((m) => !m.text.includes(LATE_TEXT)), JSON.stringify(shown));

    const log = await app.session.execute("return window.__runLog");
    const sent = log.findIndex((e) => e.name === "send" && e.text === TURNS[2]);
    const end = log.findIndex((e) => e.run_id === slow.run_id && e.name === "tzagent-run-complete");
    assert.ok(sent >= 0 && end > sent, JSON.stringify(log));
    // The earlier run's late events reached the page after the new turn was sent (before
    // or after the new run's first event: the two streams are independent).
    const lateDone = log.findIndex((e) => e.run_id === late.run_id && e.name === "tzagent-run-complete");
    const lateEvents = log.map((e, i) => ({ ...e, i })).filter((e) => e.run_id === late.run_id && e.i > lateDone);
    assert.deepEqual(
      lateEvents.map((e) => e.name),
      ["tzagent-run-message-delta", "tzagent-run-activity-narration", "tzagent-run-step-delta", "tzagent-run-complete"],
    );
    assert.ok(lateEvents.every((e) => e.i > sent && e.i < end), JSON.stringify(log));
    // From the send until its own completion the new turn was reported running and never
    // showed the earlier run's late text; then the chat is idle.
    const during = log.slice(sent + 1, end);
    assert.deepEqual(during.filter((e) => e.running !== true), [], "reported as not running before its own run ended");
    assert.deepEqual(log.filter((e) => e.live?.includes(LATE_TEXT)), [], "the earlier run's late text showed in the live turn");
    assert.equal(log[end].running, false);
    const state = await app.session.execute("return window.__TESSARYN_DESKTOP_CONTROL__.getState().chat");
    assert.deepEqual(state, { chat_id: chatId, running: false, message_count: 6 });
  });
});
