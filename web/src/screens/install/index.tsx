// The install page: the tools of the chosen operating-system target, checked on opening,
// each with Check and Install; an install shows its output and exit code.
import { CheckCircle2, CircleAlert, CircleDashed, Download, Loader2, RefreshCw, Square } from "lucide-preact";
import { Fragment } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";

import type { InstallerDiagnostics } from "../../host/commands";
import { errorText, invoke } from "../../host/ipc";
import { Button, ErrorState, Spinner, Tabs } from "../../ui";
import { OS_TARGETS, type OsTarget, type Tool } from "./catalog";
import "./install.css";
import { cancelInstall, check, checkAll, checkState, chooseTarget, install, installState, target, tools } from "./model";

// This edition runs its commands on Linux; the other lists are shown for reference.
const HOST_TARGET: OsTarget = "linux";

function Status({ t, tool }: { t: OsTarget; tool: Tool }) {
  const s = checkState(t, tool);
  if (!s || s.kind === "checking") {
    return (
      <span class="tool-status secondary" data-status="checking">
        <Loader2 size={16} class="spin" aria-hidden="true" /> Checking…
      </span>
    );
  }
  if (s.kind === "installed") {
    return (
      <span class="tool-status ok" data-status="installed">
        <CheckCircle2 size={16} aria-hidden="true" /> Installed <span class="mono secondary">{s.version}</span>
      </span>
    );
  }
  if (s.kind === "other") {
    return (
      <span class="tool-status" data-status="other" title={`${tool.name}: ${s.offered} is offered`}>
        <CircleAlert size={16} aria-hidden="true" /> Other version <span class="mono secondary">{s.version}</span>
        <span class="secondary"> ({s.offered} offered)</span>
      </span>
    );
  }
  if (s.kind === "missing") {
    return (
      <span class="tool-status" data-status="missing" title={s.detail}>
        <CircleDashed size={16} aria-hidden="true" /> Not installed
      </span>
    );
  }
  return (
    <span class="tool-status failed" data-status="failed" title={s.error}>
      <CircleAlert size={16} aria-hidden="true" /> Check failed: {s.error}
    </span>
  );
}

function Output({ t, tool }: { t: OsTarget; tool: Tool }) {
  const run = installState(t, tool);
  if (!run || run.running) return null;
  if (run.error) {
    return (
      <div class="install-output failed" role="alert" data-install-output={tool.id}>
        Could not run the install: {run.error}
      </div>
    );
  }
  const r = run.result!;
  const text = [r.output, r.error].filter((x) => x !== "").join("\n");
  const cancelled = run.cancelled === true;
  return (
    <div class={`install-output ${r.success ? "ok" : cancelled ? "" : "failed"}`} data-install-output={tool.id} data-cancelled={cancelled ? "" : undefined}>
      <div class="install-output-head">
        <strong>{r.success ? "Installed" : cancelled ? "Install cancelled" : "Install failed"}</strong>
        <span class="secondary">
          exit code <span data-exit-code="">{r.exit_code === null ? "none (ended by a signal)" : r.exit_code}</span> · {(r.duration_ms / 1000).toFixed(1)} s
        </span>
      </div>
      {text ? <pre class="mono">{text}</pre> : <p class="secondary">No output.</p>}
    </div>
  );
}

function ToolRow({ t, tool }: { t: OsTarget; tool: Tool }) {
  const s = checkState(t, tool);
  const run = installState(t, tool);
  const canInstall = t === HOST_TARGET;
  const installLabel = run?.running ? "Installing…" : s?.kind === "installed" ? "Reinstall" : "Install";
  // Keyboard flow: Install hands focus to Cancel while the install runs, and Cancel hands it
  // back to Install when the run ends (a removed or disabled button would drop it to the page).
  const actions = useRef<HTMLDivElement>(null);
  const running = run?.running === true;
  const wasRunning = useRef(running);
  useEffect(() => {
    const box = actions.current;
    if (!box || wasRunning.current === running) return;
    wasRunning.current = running;
    const active = document.activeElement;
    const lost = !active || active === document.body || (active instanceof HTMLButtonElement && active.disabled && box.contains(active));
    if (running && lost) box.querySelector<HTMLElement>('[data-action="cancel-install"]')?.focus();
    if (!running && lost) box.querySelector<HTMLElement>('[data-action="install"]')?.focus();
  }, [running]);
  return (
    <li class="tool" data-tool={tool.id}>
      <div class="tool-main">
        <div class="tool-text">
          <h2>{tool.name}</h2>
          <p class="secondary">{tool.description}</p>
          <details class="tool-commands">
            <summary>Commands</summary>
            <div class="step-label">Check</div>
            <pre class="mono">{tool.check}</pre>
            <div class="step-label">Install</div>
            <pre class="mono">{tool.install}</pre>
          </details>
        </div>
        <Status t={t} tool={tool} />
        <div class="tool-actions" ref={actions}>
          <Button small onClick={() => void check(t, tool)} disabled={s?.kind === "checking"} aria-label={`Check ${tool.name}`}>
            <RefreshCw size={14} aria-hidden="true" /> Check
          </Button>
          <Button
            small
            onClick={() => void install(t, tool)}
            disabled={!canInstall || run?.running}
            aria-label={`${installLabel} ${tool.name}`}
            data-action="install"
            title={canInstall ? undefined : "This machine runs Linux"}
          >
            {run?.running ? <Loader2 size={14} class="spin" aria-hidden="true" /> : <Download size={14} aria-hidden="true" />}
            {installLabel}
          </Button>
          {running ? (
            <Button
              small
              onClick={() => void cancelInstall(t, tool)}
              aria-label={`Cancel the install of ${tool.name}`}
              data-action="cancel-install"
            >
              <Square size={14} aria-hidden="true" /> {run?.cancelled ? "Cancelling…" : "Cancel"}
            </Button>
          ) : null}
        </div>
      </div>
      {run?.running ? (
        <p class="secondary installing" role="status">
          Installing {tool.name}; this can take a few minutes…
        </p>
      ) : null}
      <Output t={t} tool={tool} />
    </li>
  );
}

function Diagnostics() {
  const [open, setOpen] = useState(false);
  const [data, setData] = useState<InstallerDiagnostics | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = () => {
    setError(null);
    invoke("installer_get_diagnostics", { targetOs: target.value, target_os: target.value }).then(setData, (e: unknown) => setError(errorText(e)));
  };
  useEffect(() => {
    if (open && !data) load();
  }, [open]);
  return (
    <details class="diagnostics card" onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary>Diagnostics</summary>
      {error ? (
        <ErrorState title="Diagnostics could not be read" error={error} onRetry={load} />
      ) : !data ? (
        open ? <Spinner label="Reading diagnostics" /> : null
      ) : (
        <>
          <dl class="settings-grid">
            {Object.entries(data).map(([k, v]) => (
              <Fragment key={k}>
                <dt>{k}</dt>
                <dd class="mono" data-diag={k}>
                  {String(v)}
                </dd>
              </Fragment>
            ))}
          </dl>
          <Button small onClick={load}>
            <RefreshCw size={14} aria-hidden="true" /> Refresh
          </Button>
        </>
      )}
    </details>
  );
}

export default function InstallScreen() {
  const t = target.value;
  useEffect(() => {
    void checkAll(t);
  }, [t]);
  const list = tools();
  return (
    <div class="screen install">
      <div class="screen-head">
        <h1>Install</h1>
        <span class="spacer" />
        <Button onClick={() => void checkAll(t)}>
          <RefreshCw size={16} aria-hidden="true" /> Check all
        </Button>
      </div>
      <div class="screen-body install-body">
        <Tabs label="Operating system" value={t} onChange={(id) => chooseTarget(id as OsTarget)} tabs={OS_TARGETS.map((o) => ({ id: o.id, label: o.label }))} />
        {t !== HOST_TARGET ? <p class="secondary">This machine runs Linux: the {OS_TARGETS.find((o) => o.id === t)?.label} list is shown for reference and can only be checked.</p> : null}
        <ul class="tools" aria-label="Tools">
          {list.map((tool) => (
            <ToolRow key={`${t}-${tool.id}`} t={t} tool={tool} />
          ))}
        </ul>
        <Diagnostics />
      </div>
    </div>
  );
}
