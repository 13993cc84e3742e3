#!/usr/bin/env node
// tzagent: the reference agent runtime for developing and testing Tessaryn Desktop.
//   tzagent --version
//   tzagent server start host --port N [--host 127.0.0.1] [--delay-ms N] [--allow-origin ORIGIN]...
// It answers /health, POST /v1/runs and GET /v1/runs/{run_id}/events like the product's
// runtime, replaying scripted runs (see scripts.mjs). Put it on PATH as `tzagent`
// (for example a link in ~/.local/bin) so the desktop's installed check and start script find it.
import { createRuntime, DEFAULT_ALLOWED_ORIGINS, VERSION } from "./server.mjs";

const usage = `usage: tzagent --version
       tzagent server start host [--port N] [--host ADDRESS] [--delay-ms N] [--allow-origin ORIGIN]...`;

function fail(message) {
  process.stderr.write(`tzagent: ${message}\n${usage}\n`);
  process.exit(2);
}

async function alreadyServing(host, port) {
  try {
    const res = await fetch(`http://${host}:${port}/health`, { signal: AbortSignal.timeout(1500) });
    return res.ok && (await res.json()).status === "ok";
  } catch {
    return false;
  }
}

async function serve(args) {
  const opts = { port: 8650, host: "127.0.0.1", delayMs: 25, origins: [...DEFAULT_ALLOWED_ORIGINS] };
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    const value = () => args[++i] ?? fail(`${a} needs a value`);
    if (a === "--port") opts.port = Number(value());
    else if (a === "--host") opts.host = value();
    else if (a === "--delay-ms") opts.delayMs = Number(value());
    else if (a === "--allow-origin") opts.origins.push(value());
    else fail(`unknown option ${a}`);
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) fail("--port takes a number from 0 to 65535");
  if (!Number.isFinite(opts.delayMs) || opts.delayMs < 0) fail("--delay-ms takes a non-negative number");
  if (!["127.0.0.1", "localhost", "::1"].includes(opts.host)) fail("--host must be a loopback address");

  const log = (line) => process.stdout.write(`[tzagent] ${new Date().toISOString()} ${line}\n`);
  const runtime = createRuntime({ delayMs: opts.delayMs, allowedOrigins: opts.origins, log });
  try {
    const port = await runtime.listen(opts.port, opts.host);
    log(`tzagent ${VERSION} listening on http://${opts.host}:${port} (pid ${process.pid})`);
  } catch (e) {
    if (e.code === "EADDRINUSE" && (await alreadyServing(opts.host, opts.port))) {
      log(`a runtime already answers on port ${opts.port}; leaving it be`);
      process.exit(0);
    }
    process.stderr.write(`tzagent: cannot listen on ${opts.host}:${opts.port}: ${e.message}\n`);
    process.exit(1);
  }
  for (const sig of ["SIGINT", "SIGTERM"]) {
    process.on(sig, () => {
      log(`${sig}: stopping`);
      runtime.close().then(() => process.exit(0));
    });
  }
}

const argv = process.argv.slice(2);
if (argv[0] === "--version" || argv[0] === "-V") {
  process.stdout.write(`tzagent ${VERSION} (reference runtime)\n`);
} else if (argv[0] === "server" && argv[1] === "start" && argv[2] === "host") {
  await serve(argv.slice(3));
} else if (argv[0] === "--help" || argv[0] === "-h" || argv.length === 0) {
  process.stdout.write(`${usage}\n`);
} else {
  fail(`unknown command: ${argv.join(" ")}`);
}
