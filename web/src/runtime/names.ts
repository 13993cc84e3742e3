// Names and fixed values of the local agent runtime, in one place.

export const RUNTIME_COMMAND = "tzagent";
// The runtime's short command name, tried after `tzagent`.
export const RUNTIME_SHORT_ALIAS = "tza";
// The runtime's earlier name: providers and the session header still use it.
export const RUNTIME_FORMER_NAME = "tessaryn-agent";
export const PRODUCT_PROVIDER = "tessaryn";

export const DEFAULT_RUNTIME_PORT = 8650;
export const DEFAULT_MODEL = "gemini-flash-lite-latest";
export const DEFAULT_SYNC_URL = "http://localhost:8010/v1";
export const LOCAL_PLATFORM_PORT = "8010";
export const DEVICE_PID = 1024;

// Directories prepended to PATH before looking for the runtime: per-user installs
// and the language toolchain's per-user binaries.
export const RUNTIME_PATH_PREFIX = "$HOME/.local/bin:$HOME/.cargo/bin";

export const NOT_INSTALLED_ERROR = "Tessaryn Agent CLI (tzagent) is not installed.";

export function startCommand(port: number): string {
  return `${RUNTIME_COMMAND} server start host --port ${port}`;
}

export function healthUrl(port: number): string {
  return `http://127.0.0.1:${port}/health`;
}

export function runsUrl(port: number): string {
  return `http://127.0.0.1:${port}/v1/runs`;
}
