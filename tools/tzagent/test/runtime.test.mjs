// The reference runtime over real loopback HTTP: the exchanges the desktop relies on,
// every scripted event kind, CORS for the desktop's origin only, secrets kept out of its
// records, and the command-bus calls it makes when a run carries the bus address.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import http from "node:http";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";

import { createRuntime, fingerprint } from "../server.mjs";
import { busClientFor, findForms, parseFillRequest } from "../bus.mjs";

const CLI = fileURLToPath(new URL("../tzagent.mjs", import.meta.url));

// Reads a server-sent-event stream into the list of its data fields.
async function readEvents(res) {
  const text = await res.text();
  return text
    .split("\n\n")
    .filter((block) => block.startsWith("data: "))
    .map((block) => block.slice(6))
    .map((data) => (data === "[DONE]" ? data : JSON.parse(data)));
}

async function startRun(base, body, headers = {}) {
  const res = await fetch(`${base}/v1/runs`, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...headers },
    body: JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

describe("reference runtime", () => {
  let runtime;
  let base;
  before(async () => {
    runtime = createRuntime({ delayMs: 0 });
    base = `http://127.0.0.1:${await runtime.listen(0)}`;
  });
  after(() => runtime.close());

  it("answers health, with CORS headers only for the desktop's own origins", async () => {
    const cases = [
      { origin: "tessaryn://localhost", allowed: true },
      { origin: "http://localhost:3000", allowed: true },
      { origin: "https://evil.example", allowed: false },
      { origin: null, allowed: false },
    ];
    for (const { origin, allowed } of cases) {
      const res = await fetch(`${base}/health`, { headers: origin ? { Origin: origin } : {} });
      assert.equal(res.status, 200);
      assert.equal((await res.json()).status, "ok");
      assert.equal(res.headers.get("access-control-allow-origin"), allowed ? origin : null, String(origin));
    }
    const pre = await fetch(`${base}/v1/runs`, {
      method: "OPTIONS",
      headers: { Origin: "tessaryn://localhost", "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "content-type, authorization" },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get("access-control-allow-origin"), "tessaryn://localhost");
    assert.equal(pre.headers.get("access-control-allow-headers"), "content-type, authorization");
  });

  it("streams the demo turn with every event kind and ends with [DONE]", async () => {
    const started = await startRun(base, { chat_id: "c1", run_id: "run_1", input: "hello <b>there</b>" });
    assert.equal(started.status, 200);
    assert.equal(started.body.run_id, "run_1");
    const res = await fetch(`${base}/v1/runs/run_1/events`);
    assert.match(res.headers.get("content-type"), /^text\/event-stream/);
    const events = await readEvents(res);
    assert.equal(events.at(-1), "[DONE]");
    const kinds = new Set(events.slice(0, -1).map((e) => e.event));
    for (const kind of ["message.delta", "activity.narration", "iteration.boundary", "tool.started", "tool.completed", "subagent.status", "run.completed", "ping"]) {
      assert.ok(kinds.has(kind), kind);
    }
    assert.ok(events.some((e) => e.event === "tool.completed" && e.error === true), "a failed step");
    assert.ok(events.some((e) => e.event === "subagent.status" && e.status === undefined), "a sub-agent without status");
    const completed = events.find((e) => e.event === "run.completed");
    const finalDeltas = events.filter((e) => e.event === "message.delta" && e.iteration === 1).map((e) => e.delta).join("");
    assert.equal(finalDeltas, completed.output);
    assert.match(completed.output, /> hello <b>there<\/b>/);
    // A second events request for a finished run is refused rather than replayed.
    assert.equal((await fetch(`${base}/v1/runs/run_1/events`)).status, 409);
  });

  it("records runs with secrets replaced by fingerprints, and makes duplicate run ids unique", async () => {
    await startRun(
      base,
      { chat_id: "c2", run_id: "dup", input: "x", tessaryn_token: "tok-123", user_context: { access_token: "tok-123" } },
      { Authorization: "Bearer key-456", "X-Tessaryn-Token": "tok-123" },
    );
    const again = await startRun(base, { chat_id: "c2", run_id: "dup", input: "x" });
    assert.notEqual(again.body.run_id, "dup");
    const run = await (await fetch(`${base}/v1/runs/dup`)).json();
    const text = JSON.stringify(run);
    assert.ok(!text.includes("tok-123") && !text.includes("key-456"), text);
    assert.equal(run.headers.authorization, `Bearer ${fingerprint("key-456")}`);
    assert.equal(run.headers["x-tessaryn-token"], fingerprint("tok-123"));
    assert.equal(run.body.user_context.access_token, fingerprint("tok-123"));
    assert.equal(typeof run.received_at, "number");
  });

  it("refuses bodies that are not JSON objects and answers scripted statuses", async () => {
    const table = [
      { body: "not json", status: 400 },
      { body: "[1,2]", status: 400 },
      { body: JSON.stringify({ input: "/status 503" }), status: 503 },
      { body: JSON.stringify({ input: "/status 42" }), status: 500 },
    ];
    for (const { body, status } of table) {
      const res = await fetch(`${base}/v1/runs`, { method: "POST", body });
      assert.equal(res.status, status, body);
    }
    assert.equal((await fetch(`${base}/v1/runs/nope/events`)).status, 404);
  });

  it("streams N unique deltas whose concatenation is the completed output", async () => {
    const { body } = await startRun(base, { chat_id: "c3", input: "/stream 300 20" });
    const events = await readEvents(await fetch(`${base}/v1/runs/${body.run_id}/events`));
    const deltas = events.filter((e) => e.event === "message.delta");
    assert.equal(deltas.length, 300);
    assert.ok(deltas.every((e) => e.delta.length === 20));
    assert.equal(deltas.map((e) => e.delta).join(""), events.find((e) => e.event === "run.completed").output);
  });

  it("/late sends its late events only once the chat's next run has sent two", async () => {
    const late = (await startRun(base, { chat_id: "c5", input: "/late" })).body.run_id;
    const other = (await startRun(base, { chat_id: "c6", input: "/stream 1" })).body.run_id;
    const lateEvents = readEvents(await fetch(`${base}/v1/runs/${late}/events`));
    // A run of another chat does not release it; the next run of the same chat does.
    await readEvents(await fetch(`${base}/v1/runs/${other}/events`));
    const next = (await startRun(base, { chat_id: "c5", input: "/stream 1" })).body.run_id;
    const nextEvents = await readEvents(await fetch(`${base}/v1/runs/${next}/events`));
    const events = await lateEvents;
    const kinds = events.map((e) => (e === "[DONE]" ? e : e.event));
    const firstDone = kinds.indexOf("run.completed");
    assert.deepEqual(kinds.slice(firstDone), ["run.completed", "message.delta", "tool.started", "run.completed", "[DONE]"]);
    assert.equal(events[firstDone + 1].delta, "LATE TEXT OF THE EARLIER RUN");
    assert.ok(runtime.runs.get(late).finished_at >= runtime.runs.get(next).received_at);
    assert.equal(nextEvents.at(-1), "[DONE]");
  });

  it("stops a run whose events reader goes away", async () => {
    const { body } = await startRun(base, { chat_id: "c4", input: "/slow 30" });
    const ctl = new AbortController();
    const res = await fetch(`${base}/v1/runs/${body.run_id}/events`, { signal: ctl.signal });
    const reader = res.body.getReader();
    await reader.read();
    ctl.abort();
    const deadline = Date.now() + 3000;
    while (runtime.runs.get(body.run_id).state !== "aborted") {
      assert.ok(Date.now() < deadline, "run still " + runtime.runs.get(body.run_id).state);
      await new Promise((r) => setTimeout(r, 20));
    }
  });
});

describe("driving the desktop through the command bus", () => {
  // A stand-in bus: one form appears after form:open_new; every call is recorded.
  let bus;
  let busUrl;
  const calls = [];
  let formOpen = false;
  before(async () => {
    bus = http.createServer(async (req, res) => {
      let raw = "";
      for await (const c of req) raw += c;
      const auth = req.headers.authorization;
      calls.push({ method: req.method, path: req.url, auth, body: raw ? JSON.parse(raw) : null });
      const reply = (status, body) => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(body));
      };
      if (auth !== "Bearer bus-token") return reply(401, { ok: false, error: "Unauthorized" });
      if (req.url === "/v1/commands?include_unavailable=true") {
        return reply(200, {
          ok: true,
          data: {
            commands: [
              { id: "form:open_new", examples: [{ entity: "deals" }], payloadSchema: { properties: { entity: { enum: ["contacts", "companies", "deals"] } } } },
              { id: "form:set_field", payloadSchema: { properties: { form_id: {}, field: {}, value: {} } } },
            ],
          },
        });
      }
      if (req.url === "/v1/state") {
        return reply(200, {
          ok: true,
          data: { route: "/records", forms: formOpen ? [{ form_id: "f1", fields: [{ name: "id", readonly: true }, { name: "name", type: "text" }, { name: "email", type: "text" }] }] : [] },
        });
      }
      const body = JSON.parse(raw);
      if (body.action === "open_new") formOpen = true;
      return reply(200, { ok: true, data: { done: body.action } });
    });
    bus.listen(0, "127.0.0.1");
    await once(bus, "listening");
    busUrl = `http://127.0.0.1:${bus.address().port}`;
  });
  after(() => bus.close());

  it("reads catalog and state, opens a form and sets the field the input names", async () => {
    const runtime = createRuntime({ delayMs: 0 });
    const base = `http://127.0.0.1:${await runtime.listen(0)}`;
    try {
      const { body } = await startRun(base, {
        chat_id: "c5",
        input: "Please open a new contact and set email to ada@example.com",
        ui_bridge_enabled: true,
        desktop_bridge_url: busUrl,
        desktop_bridge_token: "bus-token",
      });
      const events = await readEvents(await fetch(`${base}/v1/runs/${body.run_id}/events`));
      const steps = events.filter((e) => e.event === "tool.started").map((e) => e.tool);
      assert.deepEqual(steps, ["desktop.catalog", "desktop.state", "form:open_new", "form:set_field"]);
      assert.ok(events.filter((e) => e.event === "tool.completed").every((e) => e.error === false));
      const executes = calls.filter((c) => c.method === "POST").map((c) => c.body);
      assert.deepEqual(executes[0], { domain: "form", action: "open_new", payload: { entity: "contacts" }, source: "tzagent", timeout_ms: 10000 });
      assert.deepEqual(executes[1].payload, { field: "email", value: "ada@example.com", form_id: "f1" });
      assert.match(events.find((e) => e.event === "run.completed").output, /set the field email to "ada@example.com"/);
    } finally {
      await runtime.close();
    }
  });

  it("sends the token only to a loopback http address", () => {
    const base = { ui_bridge_enabled: true, desktop_bridge_token: "t" };
    assert.ok(busClientFor({ ...base, desktop_bridge_url: "http://127.0.0.1:43110" }));
    assert.ok(busClientFor({ ...base, desktop_bridge_url: "http://localhost:43110" }));
    for (const url of ["http://example.com:43110", "https://127.0.0.1:1", "not a url", 7]) {
      assert.equal(busClientFor({ ...base, desktop_bridge_url: url }), null, String(url));
    }
    assert.equal(busClientFor({ ...base, ui_bridge_enabled: false, desktop_bridge_url: "http://127.0.0.1:1" }), null);
  });

  it("finds forms in a snapshot and parses fill requests", () => {
    const forms = findForms({ panels: [{ form: { id: "a", fields: { title: "x", done: false } } }] });
    assert.deepEqual(forms[0].fields.map((f) => f.name), ["title", "done"]);
    assert.deepEqual(parseFillRequest("set the title field to 'Plan B'"), { field: "title", value: "Plan B" });
    assert.equal(parseFillRequest("hello"), null);
  });
});

describe("tzagent command", () => {
  const run = (args) =>
    new Promise((resolve) => {
      const child = spawn(process.execPath, [CLI, ...args]);
      let out = "";
      child.stdout.on("data", (d) => (out += d));
      child.stderr.on("data", (d) => (out += d));
      child.on("exit", (code) => resolve({ code, out }));
    });

  it("prints its version and refuses unknown commands", async () => {
    const v = await run(["--version"]);
    assert.equal(v.code, 0);
    assert.match(v.out, /^tzagent \d+\.\d+\.\d+/);
    assert.equal((await run(["server", "stop"])).code, 2);
    assert.equal((await run(["server", "start", "host", "--host", "0.0.0.0"])).code, 2);
  });

  it("serves on the given port and leaves an instance already serving there alone", async () => {
    const child = spawn(process.execPath, [CLI, "server", "start", "host", "--port", "0"]);
    try {
      let out = "";
      child.stdout.on("data", (d) => (out += d));
      while (!/listening on http:\/\/127\.0\.0\.1:(\d+)/.test(out)) await once(child.stdout, "data");
      const port = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(out)[1];
      const health = await (await fetch(`http://127.0.0.1:${port}/health`)).json();
      assert.equal(health.pid, child.pid);
      const second = await run(["server", "start", "host", "--port", port]);
      assert.equal(second.code, 0);
      assert.match(second.out, /already answers/);
    } finally {
      child.kill("SIGTERM");
      await once(child, "exit");
    }
  });
});
