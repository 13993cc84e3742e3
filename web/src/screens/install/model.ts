// Check and install state of the install page, kept while the user moves between screens.
import { signal } from "@preact/signals";

import type { CommandResult } from "../../host/commands";
import { errorText, invoke } from "../../host/ipc";
import { getString, KEYS, setString } from "../../store/keys";
import { catalog, DEFAULT_SOURCES, isOsTarget, type OsTarget, type PackageSources, type Tool, versionIn, versionMatches } from "./catalog";

export const SOURCE_KEYS = { cli: "tessaryn:install_source_cli", agent: "tessaryn:install_source_agent" } as const;

export function packageSources(): PackageSources {
  return {
    cli: getString(SOURCE_KEYS.cli)?.trim() || DEFAULT_SOURCES.cli,
    agent: getString(SOURCE_KEYS.agent)?.trim() || DEFAULT_SOURCES.agent,
  };
}

export type CheckState =
  | { kind: "checking" }
  | { kind: "installed"; version: string }
  // Found, but not the version the install offers (Node.js 20 where 22 is offered).
  | { kind: "other"; version: string; offered: string }
  | { kind: "missing"; detail: string }
  | { kind: "failed"; error: string };

export interface InstallRun {
  running: boolean;
  // Cancel was asked for this run (its result then reads as cancelled, not failed).
  cancelled?: boolean;
  result: CommandResult | null;
  error: string | null;
  startedAt: number;
}

export const checks = signal<Readonly<Record<string, CheckState>>>({});
export const installs = signal<Readonly<Record<string, InstallRun>>>({});

const key = (target: OsTarget, tool: Tool) => `${target}:${tool.id}`;

export function selectedTarget(): OsTarget {
  const stored = getString(KEYS.installSelectedTarget);
  if (isOsTarget(stored)) return stored;
  const active = getString(KEYS.activeOsTarget);
  return isOsTarget(active) ? active : "linux";
}

export const target = signal<OsTarget>(typeof window === "undefined" ? "linux" : selectedTarget());

export function chooseTarget(t: OsTarget): void {
  target.value = t;
  setString(KEYS.installSelectedTarget, t);
}

export function tools(): Tool[] {
  return catalog(target.value, packageSources());
}

export function checkState(t: OsTarget, tool: Tool): CheckState | undefined {
  return checks.value[key(t, tool)];
}
export function installState(t: OsTarget, tool: Tool): InstallRun | undefined {
  return installs.value[key(t, tool)];
}

function firstLine(text: string): string {
  return text.split("\n").find((l) => l.trim() !== "")?.trim() ?? "";
}

// A successful check's state: installed, unless the tool offers a version and the check
// printed another one (or none).
export function found(tool: Tool, line: string): CheckState {
  if (!tool.version) return { kind: "installed", version: line || "installed" };
  const version = versionIn(line);
  return version !== null && versionMatches(version, tool.version)
    ? { kind: "installed", version: line }
    : { kind: "other", version: line || "unknown version", offered: tool.version };
}

export async function check(t: OsTarget, tool: Tool): Promise<void> {
  const k = key(t, tool);
  checks.value = { ...checks.value, [k]: { kind: "checking" } };
  let state: CheckState;
  try {
    const r = await invoke("installer_check_command", { command: tool.check, targetOs: t, target_os: t });
    state = r.success ? found(tool, firstLine(r.output)) : { kind: "missing", detail: firstLine(r.error) || firstLine(r.output) };
  } catch (e) {
    state = { kind: "failed", error: errorText(e) };
  }
  checks.value = { ...checks.value, [k]: state };
}

// Checks every tool of the target, a few at a time (each check starts a login shell).
export async function checkAll(t: OsTarget): Promise<void> {
  const queue = [...catalog(t, packageSources())];
  const worker = async () => {
    for (let tool = queue.shift(); tool; tool = queue.shift()) await check(t, tool);
  };
  await Promise.all([worker(), worker(), worker()]);
}

function log(line: string): void {
  void invoke("installer_write_log", { line }).catch(() => false);
}

export async function install(t: OsTarget, tool: Tool): Promise<void> {
  const k = key(t, tool);
  if (installs.value[k]?.running) return;
  installs.value = { ...installs.value, [k]: { running: true, result: null, error: null, startedAt: Date.now() } };
  log(`[${new Date().toISOString()}] install ${tool.id} (${t}): ${tool.install}`);
  let run: InstallRun;
  try {
    const result = await invoke("installer_run_install", { command: tool.install, targetOs: t, target_os: t });
    const cancelled = installs.value[k]?.cancelled === true && !result.success;
    run = { running: false, cancelled, result, error: null, startedAt: installs.value[k]!.startedAt };
    if (cancelled) log(`[${new Date().toISOString()}] ${tool.id}: cancelled`);
    log(`[${new Date().toISOString()}] ${tool.id}: exit code ${result.exit_code ?? "none (signal)"} after ${result.duration_ms} ms`);
    for (const line of `${result.output}\n${result.error}`.split("\n").filter((l) => l.trim() !== "").slice(0, 200)) {
      log(`  ${line}`);
    }
  } catch (e) {
    run = { running: false, result: null, error: errorText(e), startedAt: installs.value[k]!.startedAt };
    log(`[${new Date().toISOString()}] ${tool.id}: could not run: ${run.error}`);
  }
  installs.value = { ...installs.value, [k]: run };
  await check(t, tool);
}

// Ends the running install of the tool (its whole process group); its install() call then
// answers at once with a failed result, shown as cancelled.
export async function cancelInstall(t: OsTarget, tool: Tool): Promise<void> {
  const k = key(t, tool);
  const run = installs.value[k];
  if (!run?.running) return;
  installs.value = { ...installs.value, [k]: { ...run, cancelled: true } };
  try {
    await invoke("installer_cancel_install", { command: tool.install });
  } catch (e) {
    // Still running: show it as such, and keep why the cancel failed in the log.
    const now = installs.value[k];
    if (now?.running) installs.value = { ...installs.value, [k]: { ...now, cancelled: false } };
    log(`[${new Date().toISOString()}] ${tool.id}: could not cancel: ${errorText(e)}`);
  }
}
