#!/usr/bin/env node
// `tessaryn-desktop --mcp` round trip: tools/call desktop_query_state (tier 0) through the
// protocol server (pipe -> --mcp -> command bus -> page -> back), beside the same
// POST /v1/commands/execute sent straight to the command bus over HTTP (the baseline),
// both against one running application, interleaved call by call in the same run.
// Target: the --mcp round trip at most 1.2x the direct one (p50).
// Run: scripts/test-env node bench/mcp_bench.mjs build-test/tessaryn-desktop [calls]
import http from "node:http";
import { resolve } from "node:path";

process.env.TESSARYN_E2E_BINARY ??= resolve(process.argv[2] ?? "build-test/tessaryn-desktop");
const CALLS = Number(process.argv[3] ?? 500);
const WARMUP = 50;

const { binaryPath, launchApp, until } = await import("../tests/e2e/lib/app.mjs");
const { McpClient } = await import("../tests/e2e/lib/mcp.mjs");

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const ms = (x) => `${x.toFixed(3)} ms`;

// One POST on a fresh connection, as the bus closes each one after its answer.
function post(port, token, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: "127.0.0.1",
        port,
        method: "POST",
        path: "/v1/commands/execute",
        agent: false,
        headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) },
      },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (text += d));
        res.on("end", () => resolve({ status: res.statusCode, text }));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

const app = await launchApp();
let mcp;
try {
  const info = await until(() => app.call("command_bus_get_info").then((i) => i.port > 0 && i), { what: "the command bus" });
  await app.call("command_bus_set_enabled", { enabled: true });
  mcp = McpClient.start(binaryPath(), { ...process.env, HOME: app.home });
  await mcp.initialize();
  await mcp.call("tools/list");

  const body = JSON.stringify({ domain: "desktop", action: "query_state", payload: {} });
  const viaHttp = async () => {
    const r = await post(info.port, info.token, body);
    if (r.status !== 200) throw new Error(`HTTP ${r.status}: ${r.text}`);
  };
  const viaMcp = async () => {
    const r = await mcp.call("tools/call", { name: "desktop_query_state", arguments: {} });
    if (r.isError) throw new Error(r.content[0].text);
  };
  const timed = async (fn) => {
    const t0 = process.hrtime.bigint();
    await fn();
    return Number(process.hrtime.bigint() - t0) / 1e6;
  };

  for (let i = 0; i < WARMUP; i++) {
    await viaHttp();
    await viaMcp();
  }
  const direct = [];
  const proto = [];
  for (let i = 0; i < CALLS; i++) {
    // Alternating which goes first keeps any drift out of the comparison.
    if (i % 2 === 0) {
      direct.push(await timed(viaHttp));
      proto.push(await timed(viaMcp));
    } else {
      proto.push(await timed(viaMcp));
      direct.push(await timed(viaHttp));
    }
  }
  const row = (name, xs) =>
    console.log(`${name.padEnd(44)} p50 ${ms(pct(xs, 50))}  p90 ${ms(pct(xs, 90))}  p99 ${ms(pct(xs, 99))}`);
  console.log(`desktop:query_state round trips, ${CALLS} calls each, interleaved`);
  row("POST /v1/commands/execute (baseline)", direct);
  row("--mcp tools/call desktop_query_state", proto);
  const ratio = pct(proto, 50) / pct(direct, 50);
  console.log(`ratio p50 ${ratio.toFixed(2)}x (target <= 1.20x): ${ratio <= 1.2 ? "met" : "NOT met"}`);
} finally {
  await mcp?.close();
  await app.close();
}
