// The tools the install page checks and installs, per operating-system target. Check and
// install commands are shell text for the installer runner (a prepared login shell).
// Downloaded installers are fetched over HTTPS only and saved before they run, so a
// broken connection never runs half a script.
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

const SUDO = `SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo -n";`;
const LOCAL_BIN = `export PATH="$HOME/.local/bin:$PATH";`;
const NVM = `export NVM_DIR="$HOME/.nvm"; [ -s "$NVM_DIR/nvm.sh" ] && . "$NVM_DIR/nvm.sh";`;

// Fetches an installer over HTTPS into a temporary file, then runs it with `shell`.
function fetchAndRun(url: string, shell: string): string {
  return (
    `tmp="$(mktemp)" && curl --proto '=https' --tlsv1.2 -fLsS ${shellQuote(url)} -o "$tmp" && ` +
    `${shell} "$tmp"; status=$?; rm -f "$tmp"; [ $status -eq 0 ]`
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
        `${SUDO} if command -v apt-get >/dev/null 2>&1; then $SUDO apt-get update && $SUDO apt-get install -y git; ` +
        `elif command -v dnf >/dev/null 2>&1; then $SUDO dnf install -y git; ` +
        `elif command -v pacman >/dev/null 2>&1; then $SUDO pacman -S --noconfirm git; ` +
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
      check: `${LOCAL_BIN} python3.11 --version 2>/dev/null || uv python find 3.11`,
      install: `${LOCAL_BIN} uv python install 3.11`,
    },
    {
      id: "node",
      name: "Node.js (NVM)",
      description: "Node.js 22 through the Node Version Manager.",
      check: `${NVM} node --version`,
      install:
        `${fetchAndRun("https://raw.githubusercontent.com/nvm-sh/nvm/v0.39.7/install.sh", "bash")} && ` +
        `${NVM} nvm install 22 && nvm alias default 22`,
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

export function isOsTarget(v: unknown): v is OsTarget {
  return v === "linux" || v === "macos" || v === "windows";
}
