import { describe, expect, it } from "vitest";

import { type EnsureDeps, POLL_COUNT, RuntimeEnsurer, RuntimeStartError } from "./ensure";

// Stand-in probes: `healthyAfter` probes fail before the runtime answers (Infinity: never).
function fakeDeps({ healthyAfter = 0, installed = true, scriptFails = false } = {}) {
  const log: string[] = [];
  let probes = 0;
  let slept = 0;
  const deps: EnsureDeps = {
    async probe(url, timeoutMs) {
      probes++;
      log.push(`probe ${url} ${timeoutMs}`);
      await Promise.resolve();
      return probes > healthyAfter;
    },
    async checkInstalled() {
      log.push("check");
      return installed ? { installed: true, success: true } : { installed: false, success: false };
    },
    async runScript(script) {
      log.push(`script ${script}`);
      if (scriptFails) throw "shell missing";
      return { success: true };
    },
    async sleep(ms) {
      slept += ms;
      await Promise.resolve();
    },
    emit(name, detail) {
      log.push(`${name} ${JSON.stringify(detail)}`);
    },
  };
  return { deps, log, probes: () => probes, slept: () => slept };
}

describe("ensuring the runtime", () => {
  it("does nothing more when the first probe is healthy", async () => {
    const f = fakeDeps({ healthyAfter: 0 });
    await expect(new RuntimeEnsurer(f.deps).ensure(8650, "start")).resolves.toEqual({ started: false });
    expect(f.log).toEqual(["probe http://127.0.0.1:8650/health 1500"]);
  });

  it("starts the runtime and stops polling at the first healthy answer", async () => {
    const f = fakeDeps({ healthyAfter: 4 });
    const notices: string[] = [];
    await expect(new RuntimeEnsurer(f.deps).ensure(8650, "start-line", () => notices.push("starting"))).resolves.toEqual({ started: true });
    expect(f.probes()).toBe(5);
    expect(f.slept()).toBe(4 * 500);
    expect(notices).toEqual(["starting"]);
    expect(f.log.filter((l) => !l.startsWith("probe"))).toEqual([
      "check",
      'tessaryn:gateway-starting {"port":8650}',
      "script start-line",
      'tessaryn:gateway-started {"port":8650,"success":true}',
    ]);
  });

  it("gives up after 16 polls 500 ms apart with an error naming the start command", async () => {
    const f = fakeDeps({ healthyAfter: Infinity });
    const err = await new RuntimeEnsurer(f.deps).ensure(9001, "s").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(RuntimeStartError);
    expect((err as RuntimeStartError).startCommand).toBe("tzagent server start host --port 9001");
    expect((err as Error).message).toContain("tzagent server start host --port 9001");
    expect(f.probes()).toBe(1 + POLL_COUNT);
    expect(POLL_COUNT).toBe(16);
    expect(f.slept()).toBe(16 * 500);
    expect(f.log.at(-1)).toMatch(/^tessaryn:gateway-started \{"port":9001,"success":false,"error":".*health check/);
  });

  it.each([
    { name: "not installed", opts: { healthyAfter: Infinity, installed: false }, message: "Tessaryn Agent CLI (tzagent) is not installed.", events: 0 },
    { name: "start script fails to run", opts: { healthyAfter: Infinity, scriptFails: true }, message: "The start command could not be run: shell missing", events: 2 },
  ])("fails when $name", async ({ opts, message, events }) => {
    const f = fakeDeps(opts);
    await expect(new RuntimeEnsurer(f.deps).ensure(8650, "s")).rejects.toThrow(message);
    expect(f.log.filter((l) => l.startsWith("tessaryn:")).length).toBe(events);
  });

  it("shares one attempt between two callers of the same port and starts a fresh one afterwards", async () => {
    const f = fakeDeps({ healthyAfter: 3 });
    const ensurer = new RuntimeEnsurer(f.deps);
    const notices: string[] = [];
    const a = ensurer.ensure(8650, "script-a", () => notices.push("a"));
    const b = ensurer.ensure(8650, "script-b", () => notices.push("b"));
    expect(ensurer.inFlight(8650)).toBe(true);
    await expect(Promise.all([a, b])).resolves.toEqual([{ started: true }, { started: true }]);
    expect(f.log.filter((l) => l.startsWith("script"))).toEqual(["script script-a"]);
    expect(f.log.filter((l) => l === "check")).toHaveLength(1);
    expect(notices.sort()).toEqual(["a", "b"]);
    expect(ensurer.inFlight(8650)).toBe(false);
    // The next call probes again (now healthy) instead of reusing the settled attempt.
    await expect(ensurer.ensure(8650, "s")).resolves.toEqual({ started: false });
  });

  it("keeps attempts for different ports apart", async () => {
    const f = fakeDeps({ healthyAfter: Infinity, installed: false });
    const ensurer = new RuntimeEnsurer(f.deps);
    await Promise.allSettled([ensurer.ensure(8650, "s"), ensurer.ensure(9100, "s")]);
    expect(f.log.filter((l) => l.startsWith("probe")).sort()).toEqual([
      "probe http://127.0.0.1:8650/health 1500",
      "probe http://127.0.0.1:9100/health 1500",
    ]);
  });
});
