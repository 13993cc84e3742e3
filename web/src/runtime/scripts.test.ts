// The shell lines run in a real bash with a throw-away HOME holding a stand-in `tzagent`.
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { installedCheckScript, runsAgainstLocalPlatform, shellQuote, startScript } from "./scripts";

let home: string;
const bash = (line: string, env: Record<string, string> = {}) =>
  execFileSync("/bin/bash", ["-c", line], { env: { PATH: "/usr/bin:/bin", HOME: home, ...env }, encoding: "utf8", cwd: home });

function fakeRuntime(name: string) {
  const bin = join(home, ".local/bin");
  mkdirSync(bin, { recursive: true });
  // Records its arguments and environment, then stays up briefly like a server would.
  writeFileSync(
    join(bin, name),
    `#!/bin/bash\n[ "$1" = --version ] && { echo "${name} 0.1.0"; exit 0; }\n` +
      `printf '%s\\n' "$0 $*" "ws=$TESSARYN_WORKSPACE_DIR" "env=$TESSARYN_ENV" > "$HOME/started.txt"\nsleep 0.2\n`,
  );
  chmodSync(join(bin, name), 0o755);
}

async function waitForFile(path: string) {
  for (let i = 0; i < 100 && !existsSync(path); i++) await new Promise((r) => setTimeout(r, 20));
  return readFileSync(path, "utf8");
}

beforeEach(() => {
  home = mkdtempSync(join(tmpdir(), "tz-scripts-"));
});
afterEach(() => rmSync(home, { recursive: true, force: true }));

describe("runtime shell lines", () => {
  it.each([
    { installed: [], ok: false },
    { installed: ["tzagent"], ok: true },
    { installed: ["tza"], ok: true },
  ])("installed check with $installed in ~/.local/bin: $ok", ({ installed, ok }) => {
    for (const n of installed) fakeRuntime(n);
    let status = 0;
    try {
      bash(installedCheckScript());
    } catch (e) {
      status = (e as { status: number }).status;
    }
    expect(status === 0).toBe(ok);
  });

  it("starts the runtime detached, with a working directory that cannot escape its quotes", async () => {
    fakeRuntime("tzagent");
    const workdir = `/tmp/a "b" $(touch ${home}/pwned) \`touch ${home}/pwned2\` 'q' \\`;
    const t0 = Date.now();
    bash(startScript({ port: 8650, workdir, localPlatform: true }));
    // The line returns at once although the server (a 0.2 s sleep here) keeps running.
    expect(Date.now() - t0).toBeLessThan(2000);
    const started = await waitForFile(join(home, "started.txt"));
    expect(started).toContain("server start host --port 8650");
    expect(started).toContain(`ws=${workdir}`);
    expect(started).toContain("env=local");
    expect(existsSync(join(home, "pwned")) || existsSync(join(home, "pwned2"))).toBe(false);
    expect(existsSync(join(home, ".tessaryn/logs"))).toBe(true);
    expect(existsSync(join(home, ".tessaryn/workspace"))).toBe(true);
  });

  it("falls back to the short alias and leaves the platform unset when not local", async () => {
    fakeRuntime("tza");
    bash(startScript({ port: 9100, workdir: null, localPlatform: false }));
    const started = await waitForFile(join(home, "started.txt"));
    expect(started).toMatch(/tza server start host --port 9100/);
    expect(started).toContain("ws=\n");
    expect(started).toContain("env=\n");
  });

  it("refuses a port that is not a port", () => {
    expect(() => startScript({ port: 0, workdir: null, localPlatform: false })).toThrow();
    expect(() => startScript({ port: 1.5, workdir: null, localPlatform: false })).toThrow();
  });

  it.each([
    { origin: "tessaryn://localhost", api: null, local: false },
    { origin: "tessaryn://localhost", api: "https://api.tessaryn.com", local: false },
    { origin: "tessaryn://localhost", api: "http://192.168.1.4:8010", local: true },
    { origin: "http://localhost:3000", api: null, local: true },
    { origin: "http://127.0.0.1:3000", api: "https://api.tessaryn.com", local: true },
    { origin: "https://app.tessaryn.com", api: "not a url", local: false },
  ])("origin $origin with API $api counts as local: $local", ({ origin, api, local }) => {
    expect(runsAgainstLocalPlatform(origin, api)).toBe(local);
  });

  it("quotes for the shell", () => {
    expect(bash(`printf %s ${shellQuote("it's $HOME")}`)).toBe("it's $HOME");
  });
});
