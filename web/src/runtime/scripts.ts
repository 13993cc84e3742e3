// Shell lines for the installer runner: is the runtime installed, and start it in the
// background. Values that come from outside (the working directory) are single-quoted so
// no character in them can change what the line does.
import {
  DEFAULT_SYNC_URL,
  LOCAL_PLATFORM_PORT,
  RUNTIME_COMMAND,
  RUNTIME_PATH_PREFIX,
  RUNTIME_SHORT_ALIAS,
  startCommand,
} from "./names";

export function shellQuote(value: string): string {
  return `'${value.replace(/'/g, `'\\''`)}'`;
}

export function installedCheckScript(): string {
  return (
    `export PATH="${RUNTIME_PATH_PREFIX}:$PATH"; ` +
    `${RUNTIME_COMMAND} --version 2>/dev/null || ${RUNTIME_SHORT_ALIAS} --version 2>/dev/null || ` +
    `command -v ${RUNTIME_COMMAND} || command -v ${RUNTIME_SHORT_ALIAS}`
  );
}

// Whether the interface works against a local platform server: a page served over
// http(s) from localhost, or a stored platform API address on the local server's port.
// Our own tessaryn://localhost origin does not count: it is local whatever the platform.
export function runsAgainstLocalPlatform(pageOrigin: string, apiUrl: string | null): boolean {
  try {
    const page = new URL(pageOrigin);
    if ((page.protocol === "http:" || page.protocol === "https:") && ["localhost", "127.0.0.1"].includes(page.hostname)) {
      return true;
    }
  } catch {
    // not a URL: decide by the API address alone
  }
  if (!apiUrl || apiUrl.trim() === "") return false;
  try {
    return new URL(apiUrl.trim()).port === LOCAL_PLATFORM_PORT;
  } catch {
    return false;
  }
}

export interface StartScriptOptions {
  port: number;
  workdir: string | null;
  localPlatform: boolean;
}

export function startScript({ port, workdir, localPlatform }: StartScriptOptions): string {
  if (!Number.isInteger(port) || port <= 0 || port > 65535) throw new Error(`invalid runtime port ${port}`);
  const log = `>>"$HOME/.tessaryn/logs/agent.log" 2>&1`;
  const args = `server start host --port ${port}`;
  // A new session in a subshell: the server outlives the installer's shell and holds
  // none of its pipes, so the run returns as soon as the server is launched.
  const detached = (cmd: string) => `( setsid ${cmd} ${args} </dev/null ${log} & )`;
  const parts = [
    `export PATH="${RUNTIME_PATH_PREFIX}:$PATH"`,
    "mkdir -p ~/.tessaryn/logs ~/.tessaryn/workspace",
  ];
  if (workdir && workdir !== "") parts.push(`export TESSARYN_WORKSPACE_DIR=${shellQuote(workdir)}`);
  if (localPlatform) parts.push(`export TESSARYN_ENV=local TESSARYN_BASE_URL=${DEFAULT_SYNC_URL}`);
  parts.push(
    `if command -v ${RUNTIME_COMMAND} >/dev/null 2>&1; then ${detached(RUNTIME_COMMAND)}; ` +
      `elif command -v ${RUNTIME_SHORT_ALIAS} >/dev/null 2>&1; then ${detached(RUNTIME_SHORT_ALIAS)}; ` +
      `else ${detached(`uv run --project apps/agent-runtime ${RUNTIME_COMMAND}`)}; fi`,
  );
  return parts.join("; ");
}

export { startCommand };
