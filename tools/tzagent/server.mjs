// The reference agent runtime's HTTP side: health, run creation, the run's event stream
// (server-sent events) and a small read-only view of received runs for tests and benches.
// Listens on the loopback address only. Plain node:http, no dependencies.
import { createHash, randomUUID } from "node:crypto";
import http from "node:http";
import { EventEmitter, once } from "node:events";

import { planRun } from "./scripts.mjs";
import { busClientFor } from "./bus.mjs";

export const VERSION = "0.1.0";

// Pages that may read this runtime's answers: the desktop interface itself and its
// development server. Any other web page gets no CORS headers, so it cannot read answers
// or send a JSON run request from a browser.
export const DEFAULT_ALLOWED_ORIGINS = ["tessaryn://localhost", "http://localhost:3000", "http://127.0.0.1:3000"];

const MAX_BODY_BYTES = 8 * 1024 * 1024;
const KEPT_RUNS = 200;
const SECRET_HEADERS = new Set(["authorization", "x-tessaryn-token"]);
const SECRET_KEYS = new Set(["tessaryn_token", "desktop_bridge_token", "access_token"]);

// A short fingerprint stands in for a secret in everything this runtime shows or logs:
// tests compare fingerprints, nothing ever echoes the value itself.
export function fingerprint(value) {
  if (typeof value !== "string") return value;
  if (value === "") return "";
  return "sha256:" + createHash("sha256").update(value).digest("hex").slice(0, 12);
}

function redact(value) {
  if (Array.isArray(value)) return value.map(redact);
  if (value && typeof value === "object") {
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      out[k] = SECRET_KEYS.has(k) ? fingerprint(v) : redact(v);
    }
    return out;
  }
  return value;
}

function redactHeaders(headers) {
  const out = {};
  for (const [k, v] of Object.entries(headers)) {
    if (k === "authorization" && typeof v === "string" && /^Bearer /.test(v)) out[k] = "Bearer " + fingerprint(v.slice(7));
    else out[k] = SECRET_HEADERS.has(k) ? fingerprint(v) : v;
  }
  return out;
}

// Wall-clock milliseconds with sub-millisecond precision, comparable across processes
// of the same machine (benches compare it with the page's clock).
export function nowMs() {
  return performance.timeOrigin + performance.now();
}

export function createRuntime({ delayMs = 25, allowedOrigins = DEFAULT_ALLOWED_ORIGINS, log = () => {} } = {}) {
  const runs = new Map();
  const started = nowMs();
  // "sent" with the run after each event a run sends (scripts that wait for another run).
  const activity = new EventEmitter();
  activity.setMaxListeners(0);

  // The next run of the same chat, once it has sent `events` events; null after
  // `timeoutMs` or when this run's reader goes away.
  function nextRunOfChat(run, events, signal, timeoutMs) {
    return new Promise((resolve) => {
      const later = (r) => r !== run && r.chat_id === run.chat_id && r.received_at > run.received_at && r.events_sent >= events;
      const found = [...runs.values()].find(later);
      if (found) return resolve(found);
      const done = (value) => {
        clearTimeout(timer);
        activity.off("sent", onSent);
        signal.removeEventListener("abort", onAbort);
        resolve(value);
      };
      const onSent = (r) => {
        if (later(r)) done(r);
      };
      const onAbort = () => done(null);
      const timer = setTimeout(() => done(null), timeoutMs);
      activity.on("sent", onSent);
      signal.addEventListener("abort", onAbort);
    });
  }

  function corsHeaders(req) {
    const origin = req.headers.origin;
    if (typeof origin !== "string" || !allowedOrigins.includes(origin)) return {};
    return { "Access-Control-Allow-Origin": origin, Vary: "Origin" };
  }

  function sendJson(req, res, status, body) {
    const text = JSON.stringify(body);
    res.writeHead(status, {
      "Content-Type": "application/json; charset=utf-8",
      "Content-Length": Buffer.byteLength(text),
      "Cache-Control": "no-store",
      ...corsHeaders(req),
    });
    res.end(text);
  }

  async function readBody(req) {
    const chunks = [];
    let size = 0;
    for await (const chunk of req) {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) throw Object.assign(new Error("request body too large"), { status: 413 });
      chunks.push(chunk);
    }
    return Buffer.concat(chunks).toString("utf8");
  }

  function remember(run) {
    runs.set(run.run_id, run);
    if (runs.size > KEPT_RUNS) runs.delete(runs.keys().next().value);
  }

  function summary(run) {
    const { stream: _stream, bus: _bus, ...shown } = run;
    return shown;
  }

  async function createRun(req, res, receivedAt) {
    let body;
    try {
      body = JSON.parse(await readBody(req));
    } catch (e) {
      return sendJson(req, res, e.status ?? 400, { error: e.status ? e.message : "body is not JSON" });
    }
    if (!body || typeof body !== "object" || Array.isArray(body)) {
      return sendJson(req, res, 400, { error: "body must be a JSON object" });
    }
    const input = typeof body.input === "string" ? body.input : "";
    const plan = planRun(input);
    if (plan.httpStatus) return sendJson(req, res, plan.httpStatus, { error: `scripted status ${plan.httpStatus}` });

    let runId = typeof body.run_id === "string" && /^[\w.:-]{1,128}$/.test(body.run_id) ? body.run_id : "";
    if (!runId || runs.has(runId)) runId = `run_${randomUUID()}`;
    const run = {
      run_id: runId,
      chat_id: typeof body.chat_id === "string" ? body.chat_id : null,
      input,
      script: plan.name,
      state: "accepted",
      received_at: receivedAt,
      events_sent: 0,
      bus_calls: [],
      headers: redactHeaders(req.headers),
      body: redact(body),
      stream: plan,
      bus: busClientFor(body),
    };
    remember(run);
    log(`run ${runId} accepted (chat ${run.chat_id ?? "-"}, script ${plan.name}${run.bus ? ", UI control" : ""})`);
    sendJson(req, res, 200, { run_id: runId, status: "accepted" });
  }

  async function streamRun(req, res, run) {
    if (run.state !== "accepted") return sendJson(req, res, 409, { error: `run ${run.run_id} is ${run.state}` });
    run.state = "streaming";
    res.writeHead(200, {
      "Content-Type": "text/event-stream; charset=utf-8",
      "Cache-Control": "no-cache",
      Connection: "keep-alive",
      ...corsHeaders(req),
    });
    res.flushHeaders();
    let closed = false;
    const stop = new AbortController();
    res.on("close", () => {
      closed = true;
      stop.abort();
    });
    const send = async (event) => {
      if (closed) throw new Error("client went away");
      run.events_sent++;
      const flushed = res.write(`data: ${JSON.stringify(event)}\n\n`);
      activity.emit("sent", run);
      if (!flushed) {
        // Wait for the reader (or its going away) without leaving a listener behind.
        await new Promise((resolve) => {
          const done = () => {
            res.off("drain", done);
            res.off("close", done);
            resolve();
          };
          res.on("drain", done);
          res.on("close", done);
        });
      }
    };
    const ctx = {
      run,
      send,
      signal: stop.signal,
      delayMs,
      sleep: (ms) =>
        new Promise((resolve) => {
          if (ms <= 0 || closed) return resolve();
          const t = setTimeout(resolve, ms);
          stop.signal.addEventListener("abort", () => {
            clearTimeout(t);
            resolve();
          });
        }),
      closed: () => closed,
      nextRunOfChat: (events, timeoutMs) => nextRunOfChat(run, events, stop.signal, timeoutMs),
    };
    try {
      await run.stream.play(ctx);
      if (!closed) res.write("data: [DONE]\n\n");
      run.state = closed ? "aborted" : "completed";
    } catch (e) {
      run.state = closed ? "aborted" : "failed";
      if (!closed) log(`run ${run.run_id} failed: ${e.message}`);
    } finally {
      run.finished_at = nowMs();
      res.end();
      log(`run ${run.run_id} ${run.state} after ${run.events_sent} events`);
    }
  }

  async function handle(req, res) {
    const receivedAt = nowMs();
    const url = new URL(req.url, "http://127.0.0.1");
    const path = url.pathname;
    if (req.method === "OPTIONS") {
      const cors = corsHeaders(req);
      const asked = String(req.headers["access-control-request-headers"] ?? "");
      res.writeHead(204, {
        ...cors,
        ...(cors["Access-Control-Allow-Origin"]
          ? {
              "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
              "Access-Control-Allow-Headers": /^[\w\-, ]*$/.test(asked) ? asked : "content-type",
              "Access-Control-Max-Age": "600",
            }
          : {}),
      });
      return res.end();
    }
    if (req.method === "GET" && (path === "/health" || path === "/v1/health")) {
      return sendJson(req, res, 200, {
        status: "ok",
        version: VERSION,
        pid: process.pid,
        uptime_ms: Math.round(nowMs() - started),
        runs: runs.size,
      });
    }
    if (path === "/v1/runs" && req.method === "POST") return createRun(req, res, receivedAt);
    if (path === "/v1/runs" && req.method === "GET") {
      return sendJson(req, res, 200, { runs: [...runs.values()].map(summary) });
    }
    const m = /^\/v1\/runs\/([^/]+)(\/events)?$/.exec(path);
    if (m && req.method === "GET") {
      const run = runs.get(decodeURIComponent(m[1]));
      if (!run) return sendJson(req, res, 404, { error: "no such run" });
      return m[2] ? streamRun(req, res, run) : sendJson(req, res, 200, summary(run));
    }
    return sendJson(req, res, 404, { error: `no route for ${req.method} ${path}` });
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((e) => {
      log(`request failed: ${e.stack ?? e}`);
      if (!res.headersSent) sendJson(req, res, 500, { error: "internal error" });
      else res.end();
    });
  });
  server.keepAliveTimeout = 5000;

  return {
    server,
    runs,
    async listen(port, host = "127.0.0.1") {
      server.listen(port, host);
      await once(server, "listening");
      return server.address().port;
    },
    close() {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
