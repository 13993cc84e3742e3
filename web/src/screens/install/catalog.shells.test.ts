// Runs every check and install text of the catalog under bash and under zsh (the runner
// prefers zsh where it exists), against a fake machine: a private HOME, and a PATH that
// holds only stubs for the network and package commands plus a few basic utilities. A
// command the texts need but no stub provides fails as "not found" instead of reaching
// the real network or package manager.
import { spawnSync } from "node:child_process";
import { chmodSync, mkdtempSync, readdirSync, rmSync, symlinkSync, writeFileSync, mkdirSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";

import { catalog, DEFAULT_SOURCES, OS_TARGETS, versionIn, versionMatches, type Tool } from "./catalog";
import { found } from "./model";

const UTILITIES = ["sh", "bash", "mktemp", "rm", "grep", "mkdir", "cp", "chmod", "cat", "which", "basename"];
const SHELLS = ["bash", "zsh"] as const;

function which(name: string): string {
  const r = spawnSync("/bin/sh", ["-c", `command -v ${name}`], { encoding: "utf8" });
  const path = r.stdout.trim();
  if (r.status !== 0 || !path.startsWith("/")) throw new Error(`${name} is not installed (scripts/install-deps installs it)`);
  return path;
}

const roots: string[] = [];
afterAll(() => {
  for (const r of roots) rmSync(r, { recursive: true, force: true });
});

function script(path: string, body: string): void {
  writeFileSync(path, `#!/bin/sh\n${body}\n`);
  chmodSync(path, 0o755);
}

// A fresh fake machine. `offline` makes every download fail as a lost connection does.
function machine(offline = false) {
  const root = mkdtempSync(join(tmpdir(), "tessaryn-catalog-"));
  roots.push(root);
  const home = join(root, "home");
  const stubs = join(root, "stubs");
  const sys = join(root, "sys");
  const payload = join(root, "payload");
  const tmp = join(root, "tmp");
  for (const d of [home, stubs, sys, payload, tmp]) mkdirSync(d);
  for (const u of UTILITIES) symlinkSync(which(u), join(sys, u));

  const uvCommands = { [DEFAULT_SOURCES.cli]: "tessaryn", [DEFAULT_SOURCES.agent]: "tzagent" };
  script(
    join(payload, "uv"),
    `case "$1 $2" in
  "--version "*) echo "uv 0.5.11" ;;
  "python install") d="$HOME/.local/share/uv/python/cpython-$3.9/bin"; mkdir -p "$d" && printf '#!/bin/sh\\necho Python %s.9\\n' "$3" > "$d/python$3" && chmod +x "$d/python$3" ;;
  "python find") f="$HOME/.local/share/uv/python/cpython-$3.9/bin/python$3"; [ -x "$f" ] && echo "$f" || { echo "error: No interpreter found for Python $3" >&2; exit 2; } ;;
  "tool install") for a in "$@"; do src="$a"; done
    case "$src" in
${Object.entries(uvCommands)
  .map(([src, cmd]) => `      '${src}') name=${cmd} ;;`)
  .join("\n")}
      *) echo "unknown source $src" >&2; exit 2 ;;
    esac
    printf '#!/bin/sh\\necho "%s 1.0.0"\\n' "$name" > "$HOME/.local/bin/$name" && chmod +x "$HOME/.local/bin/$name" ;;
  *) echo "uv stub: unexpected $*" >&2; exit 2 ;;
esac`,
  );
  // The fetched installers: uv's puts its binary in ~/.local/bin; NVM's writes nvm.sh, whose
  // nvm function installs a node of the asked major version and puts it on PATH.
  writeFileSync(join(payload, "uv-install.sh"), `mkdir -p "$HOME/.local/bin" && cp "${payload}/uv" "$HOME/.local/bin/uv"\n`);
  writeFileSync(
    join(payload, "nvm.sh"),
    `nvm() {
  case "$1" in
    install) mkdir -p "$NVM_DIR/current/bin" && printf '#!/bin/sh\\necho v%s.12.0\\n' "$2" > "$NVM_DIR/current/bin/node" && chmod +x "$NVM_DIR/current/bin/node" && export PATH="$NVM_DIR/current/bin:$PATH" ;;
    alias) [ -x "$NVM_DIR/current/bin/node" ] ;;
    *) return 2 ;;
  esac
}
[ -x "$NVM_DIR/current/bin/node" ] && export PATH="$NVM_DIR/current/bin:$PATH"
true
`,
  );
  writeFileSync(join(payload, "nvm-install.sh"), `mkdir -p "$HOME/.nvm" && cp "${payload}/nvm.sh" "$HOME/.nvm/nvm.sh"\n`);

  const installers: Record<string, string> = {
    "https://astral.sh/uv/install.sh": join(payload, "uv-install.sh"),
    "https://raw.githubusercontent.com/nvm-sh/nvm/v0.39.7/install.sh": join(payload, "nvm-install.sh"),
  };
  script(
    join(stubs, "curl"),
    offline
      ? `echo "curl: (6) Could not resolve host" >&2; exit 6`
      : `out=""; url=""
while [ $# -gt 0 ]; do
  case "$1" in -o) out="$2"; shift ;; https://*) url="$1" ;; esac
  shift
done
case "$url" in
${Object.entries(installers)
  .map(([url, file]) => `  '${url}') cp "${file}" "$out" ;;`)
  .join("\n")}
  *) echo "curl stub: no fixture for $url" >&2; exit 22 ;;
esac`,
  );
  script(join(stubs, "wget"), `echo "wget: the catalog fetches with curl" >&2; exit 1`);
  // An ordinary user, so that the package manager runs through sudo.
  script(join(stubs, "id"), `[ "$1" = -u ] && echo 1000 || echo "uid=1000(user)"`);
  script(join(stubs, "sudo"), `[ "$1" = -n ] && shift; exec "$@"`);
  // Package managers and the other targets' installers "install" a tool into a PATH folder.
  const installsInto = (tool: string, version: string) =>
    `printf '#!/bin/sh\\necho "${tool} version ${version}"\\n' > "${sys}/${tool}" && chmod +x "${sys}/${tool}"`;
  script(join(stubs, "apt-get"), `case "$1" in update) ;; install) ${installsInto("git", "2.39.5")} ;; *) exit 100 ;; esac`);
  script(join(stubs, "xcode-select"), installsInto("git", "2.39.5"));
  script(join(stubs, "winget"), installsInto("git", "2.47.1"));
  script(join(stubs, "powershell"), `mkdir -p "$HOME/.local/bin" && cp "${payload}/uv" "$HOME/.local/bin/uv"`);

  // The runner puts ~/.local/bin before the inherited PATH; so does this machine.
  const env = { HOME: home, TMPDIR: tmp, PATH: `${home}/.local/bin:${stubs}:${sys}`, LANG: "C" };
  return { home, tmp, env };
}

function run(shell: string, text: string, env: Record<string, string>, cwd: string) {
  const r = spawnSync(which(shell), ["-c", text], { env, cwd, encoding: "utf8", timeout: 20_000 });
  return { status: r.status, out: r.stdout.trim(), err: r.stderr.trim() };
}

// Each case starts a few dozen shells: far more than the default time on a busy machine.
const SHELL_CASE_MS = 120_000;

describe.each(SHELLS)("catalog texts under %s", (shell) => {
  it.each(OS_TARGETS.map((o) => o.id))("%s: each tool is missing, installs, then checks as installed", (target) => {
    const m = machine();
    for (const tool of catalog(target)) {
      const before = run(shell, tool.check, m.env, m.home);
      expect(before.status, `${tool.id} found before its install: ${before.out}`).not.toBe(0);

      const install = run(shell, tool.install, m.env, m.home);
      expect(install, `${tool.id} install`).toMatchObject({ status: 0 });
      expect(install.err).not.toMatch(/read-only|not found|bad substitution/);

      const after = run(shell, tool.check, m.env, m.home);
      expect(after, `${tool.id} check after install`).toMatchObject({ status: 0 });
      if (tool.version) expect(versionMatches(versionIn(after.out) ?? "", tool.version), `${tool.id}: ${after.out}`).toBe(true);
    }
    // The uv install adds ~/.local/bin to the shell's start-up file once, even when run again.
    if (target === "linux") {
      const uv = catalog(target).find((t) => t.id === "uv")!;
      expect(run(shell, uv.install, m.env, m.home).status).toBe(0);
      expect(run(shell, "grep -c .local/bin ~/.bashrc", m.env, m.home).out).toBe("1");
    }
    expect(readdirSync(m.tmp)).toEqual([]);
  }, SHELL_CASE_MS);

  it("fails a download install when the download fails, and leaves no temporary file", () => {
    const m = machine(true);
    const fetched = catalog("linux").filter((t: Tool) => t.install.includes("curl "));
    expect(fetched.map((t) => t.id)).toEqual(["uv", "node"]);
    for (const tool of fetched) {
      const r = run(shell, tool.install, m.env, m.home);
      expect(r.status, `${tool.id}: ${r.err}`).not.toBe(0);
      expect(r.err).toContain("Could not resolve host");
    }
    expect(readdirSync(m.tmp)).toEqual([]);
    expect(existsSync(join(m.home, ".nvm", "current"))).toBe(false);
  }, SHELL_CASE_MS);
});

describe("offered versions", () => {
  it.each([
    ["v22.12.0", "22", true],
    ["v20.11.1", "22", false],
    ["v2.2.0", "22", false],
    ["v220.1.0", "22", false],
    ["Python 3.11.9", "3.11", true],
    ["Python 3.1.4", "3.11", false],
    ["Python 3.12.1", "3.11", false],
    ["/home/a/.local/share/uv/python/cpython-3.11.9/bin/python3.11", "3.11", true],
  ])("%s offered %s: %s", (output, offered, match) => {
    expect(versionMatches(versionIn(output) ?? "", offered)).toBe(match);
  });

  it("shows Node.js 20 as another version where 22 is offered, and 22 as installed", () => {
    const node = catalog("linux").find((t) => t.id === "node")!;
    expect(found(node, "v20.11.1")).toEqual({ kind: "other", version: "v20.11.1", offered: "22" });
    expect(found(node, "v22.12.0")).toEqual({ kind: "installed", version: "v22.12.0" });
    expect(found(node, "")).toMatchObject({ kind: "other" });
    expect(found(catalog("linux")[0]!, "git version 2.39.5")).toEqual({ kind: "installed", version: "git version 2.39.5" });
  });
});
