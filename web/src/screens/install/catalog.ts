// The tools the install page checks and installs, per operating-system target. Check and
// install commands are shell text for the installer runner (a prepared login shell).
// Downloaded installers are fetched over HTTPS only and saved before they run, so a
// broken connection never runs half a script.
// The runner starts zsh where it exists, else bash: every text here must mean the same in
// both. So it never assigns a name either shell reserves (zsh's `status`, `path`, `argv`),
// never relies on an unquoted variable splitting into words (zsh does not split), and
// quotes words zsh would expand (a leading `=`).
import { shellQuote } from "../../runtime";

export type OsTarget = "linux" | "macos" | "windows";
export const OS_TARGETS: { id: OsTarget; label: string }[] = [
  { id: "linux", label: "Linux" },
  { id: "macos", label: "macOS" },
  { id: "windows", label: "Windows" },
];

export interface Tool {
  id: string;
  name: string;
  description: string;
  check: string;
  install: string;
  // Checked again on every visit even when it was found before.
  recheck?: boolean;
  // The version the install offers ("22", "3.11"); a check that finds another one does not
  // count as installed.
  version?: string;
}

// Where the product's own Python tools are installed from (settings with these defaults).
export interface PackageSources {
  cli: string;
  agent: string;
}
export const DEFAULT_SOURCES: PackageSources = {
  cli: "git+https://github.com/tessaryn/tessaryn-cli",
  agent: "git+https://github.com/tessaryn/tzagent",
};

// Runs its arguments as root: directly when we are root, else through sudo without a
// password prompt (there is no terminal to ask on).
const AS_ROOT = `as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi; };`;
const LOCAL_BIN = `export PATH="$HOME/.local/bin:$PATH";`;
const NVM = `export NVM_DIR="$HOME/.nvm"; [ -s "$NVM_DIR/nvm.sh" ] && . "$NVM_DIR/nvm.sh";`;

// Fetches an installer over HTTPS into a temporary file, runs it with `shell`, removes the
// file whatever happened and keeps the outcome as the text's status (one `if` command, so
// it chains with && like a single command).
function fetchAndRun(url: string, shell: string): string {
  return (
    `if installer_file="$(mktemp)" && ` +
    `curl --proto '=https' --tlsv1.2 -fLsS ${shellQuote(url)} -o "$installer_file" && ${shell} "$installer_file"; ` +
    `then rm -f "$installer_file"; else rm -f "$installer_file"; false; fi`
  );
}

function uvTool(command: string, source: string, name: string): Tool {
  return {
    id: command,
    name,
    description: `Installed with uv as a tool for Python 3.11 to 3.14 from ${source}.`,
    check: `${LOCAL_BIN} ${command} --version 2>/dev/null || "$HOME/.local/bin/${command}" --version`,
    install: `${LOCAL_BIN} uv tool install --python '>=3.11,<3.15' --force ${shellQuote(source)}`,
    recheck: true,
  };
}

export function linuxTools(sources: PackageSources): Tool[] {
  return [
    {
      id: "git",
      name: "Git",
      description: "Version control, installed with the system's package manager.",
      check: "git --version",
      install:
        `${AS_ROOT} if command -v apt-get >/dev/null 2>&1; then as_root apt-get update && as_root apt-get install -y git; ` +
        `elif command -v dnf >/dev/null 2>&1; then as_root dnf install -y git; ` +
        `elif command -v pacman >/dev/null 2>&1; then as_root pacman -S --noconfirm git; ` +
        `else echo "No supported package manager (apt-get, dnf, pacman) found" >&2; false; fi && which git`,
    },
    {
      id: "uv",
      name: "uv",
      description: "The Python package and project manager the agent tools are installed with.",
      check: `${LOCAL_BIN} uv --version 2>/dev/null || "$HOME/.local/bin/uv" --version`,
      install:
        `${fetchAndRun("https://astral.sh/uv/install.sh", "sh")} && ` +
        `{ grep -qs '.local/bin' ~/.bashrc || echo 'export PATH="$HOME/.local/bin:$PATH"' >> ~/.bashrc; }`,
    },
    {
      id: "python311",
      name: "Python 3.11",
      description: "The Python version the agent runtime needs, installed through uv.",
      // uv keeps its Pythons off PATH: ask it where 3.11 is and run that for the version.
      check: `${LOCAL_BIN} python3.11 --version 2>/dev/null || { py="$(uv python find 3.11)" && "$py" --version; }`,
      install: `${LOCAL_BIN} uv python install 3.11`,
      version: "3.11",
    },
    {
      id: "node",
      name: "Node.js (NVM)",
      description: "Node.js 22 through the Node Version Manager.",
      check: `${NVM} node --version`,
      install:
        `${fetchAndRun("https://raw.githubusercontent.com/nvm-sh/nvm/v0.39.7/install.sh", "bash")} && ` +
        `{ ${NVM} nvm install 22 && nvm alias default 22; }`,
      version: "22",
    },
    uvTool("tessaryn", sources.cli, "Tessaryn CLI"),
    uvTool("tzagent", sources.agent, "Tessaryn Agent (tzagent)"),
  ];
}

function macosTools(sources: PackageSources): Tool[] {
  return [
    { id: "git", name: "Git", description: "From the Xcode command-line tools.", check: "git --version", install: "xcode-select --install" },
    {
      id: "uv",
      name: "uv",
      description: "The Python package and project manager.",
      check: `${LOCAL_BIN} uv --version`,
      install: fetchAndRun("https://astral.sh/uv/install.sh", "sh"),
    },
    uvTool("tzagent", sources.agent, "Tessaryn Agent (tzagent)"),
  ];
}

function windowsTools(sources: PackageSources): Tool[] {
  return [
    { id: "git", name: "Git", description: "Installed with winget.", check: "git --version", install: "winget install --id Git.Git -e --source winget" },
    {
      id: "uv",
      name: "uv",
      description: "The Python package and project manager.",
      check: "uv --version",
      install: `powershell -ExecutionPolicy ByPass -c "irm https://astral.sh/uv/install.ps1 | iex"`,
    },
    uvTool("tzagent", sources.agent, "Tessaryn Agent (tzagent)"),
  ];
}

export function catalog(target: OsTarget, sources: PackageSources = DEFAULT_SOURCES): Tool[] {
  if (target === "macos") return macosTools(sources);
  if (target === "windows") return windowsTools(sources);
  return linuxTools(sources);
}

// The first version number in a check's output ("v20.11.1", "Python 3.11.9"), if any.
export function versionIn(output: string): string | null {
  return /(?:^|[^\w.])v?(\d+(?:\.\d+)*)/.exec(output)?.[1] ?? null;
}

// Whether a found version is the offered one: each part of `offered` equals the found
// version's part at the same place ("22" takes 22.12.0, not 20.11.1 or 2.2).
export function versionMatches(found: string, offered: string): boolean {
  const have = found.split(".");
  return offered.split(".").every((part, i) => have[i] === part);
}

export function isOsTarget(v: unknown): v is OsTarget {
  return v === "linux" || v === "macos" || v === "windows";
}
