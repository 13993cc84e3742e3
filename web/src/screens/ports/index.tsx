// Local servers listening on TCP ports: refreshed every few seconds while the page is
// shown; stop one (after asking) or open it in the browser. The application's own entries
// (its command bus, the agent runtime it started) are marked and cannot be stopped here.
// A refresh never moves focus or disables a control: the page refreshes under the user.
import { ExternalLink, RefreshCw, Square } from "lucide-preact";
import { useEffect, useRef, useState } from "preact/hooks";

import { bridge } from "../../bridge";
import type { ProcessItem } from "../../host/commands";
import { errorText, invoke } from "../../host/ipc";
import { confirm } from "../../shell/dialogs";
import { toast } from "../../shell/toast";
import { activeOsTarget } from "../../store/keys";
import { Button, EmptyState, ErrorState, IconButton, Spinner } from "../../ui";
import "./ports.css";

export const REFRESH_MS = 3000;

function targetArgs() {
  const t = activeOsTarget();
  return t ? { targetOs: t, target_os: t } : {};
}

export default function PortsScreen() {
  const [items, setItems] = useState<ProcessItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const inFlight = useRef(false);

  const refresh = async () => {
    // One listing at a time; a click during one is answered by it.
    if (inFlight.current) return;
    inFlight.current = true;
    setBusy(true);
    try {
      const list = await invoke("ports_list", targetArgs());
      setItems(Array.isArray(list) ? list : []);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  };

  useEffect(() => {
    void refresh();
    let timer: ReturnType<typeof setInterval> | null = null;
    const start = () => {
      timer ??= setInterval(() => {
        if (document.visibilityState === "visible") void refresh();
      }, REFRESH_MS);
    };
    const stop = () => {
      if (timer) clearInterval(timer);
      timer = null;
    };
    const onVisibility = () => {
      if (document.visibilityState === "visible") {
        void refresh();
        start();
      } else stop();
    };
    start();
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      stop();
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, []);

  const stopServer = async (p: ProcessItem) => {
    const ok = await confirm({
      title: `Stop '${p.name}' on port ${p.port}?`,
      body: `Process ${p.pid} is ended at once (SIGKILL); unsaved work in it is lost.`,
      confirmLabel: "Stop",
      destructive: true,
    });
    if (!ok) return;
    try {
      const stopped = await invoke("ports_stop", { pid: p.pid, ...targetArgs() });
      if (stopped) toast.success(`Stopped ${p.name} on port ${p.port}`);
      else toast.error(`Process ${p.pid} could not be stopped (it may have ended, or belong to another user)`);
    } catch (e) {
      toast.error(errorText(e), { command: "ports_stop", args: { pid: p.pid } });
    }
    await refresh();
  };

  const open = async (p: ProcessItem) => {
    const ok = await bridge.openExternal(p.url);
    if (!ok) toast.error(`Could not open ${p.url}`, { command: "ports_open_external", args: { url: p.url } });
  };

  let body;
  if (error && !items) body = <ErrorState title="Listening ports could not be listed" error={error} hint="The list needs lsof." onRetry={() => void refresh()} />;
  else if (!items) body = <Spinner label="Listing ports" />;
  else if (items.length === 0) body = <EmptyState title="No local servers">Nothing is listening on a local TCP port that this page shows. Start a development server and it appears here.</EmptyState>;
  else
    body = (
      <table class="ports-table" aria-label="Listening ports">
        <thead>
          <tr>
            <th scope="col">Port</th>
            <th scope="col">Server</th>
            <th scope="col">PID</th>
            <th scope="col">Command</th>
            <th scope="col">
              <span class="sr-only">Actions</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {items.map((p) => (
            <tr key={p.id} data-port={p.port} data-own={p.own ? "" : undefined}>
              <td class="mono num">{p.port}</td>
              <td>
                <span class="port-name">{p.name}</span> {p.framework ? <span class="badge">{p.framework}</span> : null}
              </td>
              <td class="mono num">{p.pid}</td>
              <td class="mono cmd" title={p.command}>
                {p.command}
              </td>
              <td class="actions">
                <IconButton label={`Open ${p.url} in the browser`} onClick={() => void open(p)}>
                  <ExternalLink size={16} />
                </IconButton>
                {p.own ? (
                  <span class="badge own" title="Part of this application: it is not stopped from here">
                    This app
                  </span>
                ) : (
                  <IconButton label={`Stop ${p.name} on port ${p.port}`} onClick={() => void stopServer(p)} data-action="stop">
                    <Square size={16} />
                  </IconButton>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    );

  return (
    <div class="screen ports">
      <div class="screen-head">
        <h1>Ports</h1>
        <span class="secondary">{items ? `${items.length} listening` : ""}</span>
        <span class="spacer" />
        {error && items ? <span class="field-error" role="alert">Refresh failed: {error}</span> : null}
        <Button onClick={() => void refresh()} aria-busy={busy ? "true" : undefined} data-action="refresh">
          <RefreshCw size={16} aria-hidden="true" class={busy ? "spin" : undefined} /> Refresh
        </Button>
      </div>
      <div class="screen-body">{body}</div>
    </div>
  );
}
