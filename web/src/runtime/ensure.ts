// Makes sure the local agent runtime answers on its port, starting it when it does not:
// health probe, installed check, start script, then 16 health polls 500 ms apart. One
// attempt per port is in flight at a time; callers that arrive meanwhile share it.
import { healthUrl, NOT_INSTALLED_ERROR, startCommand } from "./names";

export const PROBE_TIMEOUT_MS = 1500;
export const POLL_COUNT = 16;
export const POLL_INTERVAL_MS = 500;

export interface EnsureDeps {
  probe(url: string, timeoutMs: number): Promise<boolean>;
  // installer_check_command: {installed, success, ...}
  checkInstalled(): Promise<{ installed?: boolean; success?: boolean } | null>;
  // installer_run_install
  runScript(script: string): Promise<unknown>;
  sleep(ms: number): Promise<void>;
  emit(name: "tessaryn:gateway-starting" | "tessaryn:gateway-started", detail: Record<string, unknown>): void;
}

export class RuntimeStartError extends Error {
  constructor(
    message: string,
    readonly startCommand: string,
  ) {
    super(message);
    this.name = "RuntimeStartError";
  }
}

export interface EnsureResult {
  // true when this attempt had to start the runtime
  started: boolean;
}

interface Attempt {
  promise: Promise<EnsureResult>;
  starting: boolean;
  onStarting: Set<() => void>;
}

export class RuntimeEnsurer {
  private readonly attempts = new Map<number, Attempt>();

  constructor(private readonly deps: EnsureDeps) {}

  // `startScript` is used if this call begins the attempt (a later caller joins the one
  // in flight); `onStarting` runs once if (and when) the shared attempt has to start the
  // runtime, so every waiting chat can say so.
  ensure(port: number, startScript: string, onStarting?: () => void): Promise<EnsureResult> {
    let attempt = this.attempts.get(port);
    if (!attempt) {
      const created: Attempt = { promise: Promise.resolve({ started: false }), starting: false, onStarting: new Set() };
      created.promise = this.run(port, startScript, created).finally(() => this.attempts.delete(port));
      this.attempts.set(port, created);
      attempt = created;
    }
    if (onStarting) {
      if (attempt.starting) onStarting();
      else attempt.onStarting.add(onStarting);
    }
    return attempt.promise;
  }

  inFlight(port: number): boolean {
    return this.attempts.has(port);
  }

  private async run(port: number, startScript: string, attempt: Attempt): Promise<EnsureResult> {
    const { deps } = this;
    const url = healthUrl(port);
    const command = startCommand(port);
    if (await deps.probe(url, PROBE_TIMEOUT_MS)) return { started: false };

    let check: { installed?: boolean; success?: boolean } | null;
    try {
      check = await deps.checkInstalled();
    } catch (e) {
      throw new RuntimeStartError(`Could not check for the agent runtime: ${String(e)}`, command);
    }
    if (!(check?.installed === true || check?.success === true)) throw new RuntimeStartError(NOT_INSTALLED_ERROR, command);

    attempt.starting = true;
    for (const notify of attempt.onStarting) notify();
    attempt.onStarting.clear();
    deps.emit("tessaryn:gateway-starting", { port });
    try {
      await deps.runScript(startScript);
    } catch (e) {
      const error = `The start command could not be run: ${String(e)}`;
      deps.emit("tessaryn:gateway-started", { port, success: false, error });
      throw new RuntimeStartError(error, command);
    }

    for (let i = 0; i < POLL_COUNT; i++) {
      await deps.sleep(POLL_INTERVAL_MS);
      if (await deps.probe(url, PROBE_TIMEOUT_MS)) {
        deps.emit("tessaryn:gateway-started", { port, success: true });
        return { started: true };
      }
    }
    const error = `The start command (${command}) was issued, but the health check at ${url} failed ${POLL_COUNT} times.`;
    deps.emit("tessaryn:gateway-started", { port, success: false, error });
    throw new RuntimeStartError(error, command);
  }
}
