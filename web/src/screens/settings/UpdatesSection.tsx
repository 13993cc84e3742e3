// "Check for updates": the running version, the offered release with its notes, and the
// download's progress. The update is verified by the host before it replaces anything.
import { useEffect, useState } from "preact/hooks";
import { updater, type UpdateProgress, type UpdateStatus } from "../../bridge/updater";
import { invoke } from "../../host/ipc";
import { Button, ErrorState, Spinner } from "../../ui";

export default function UpdatesSection() {
  const [running, setRunning] = useState<string | null>(null);
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [checking, setChecking] = useState(false);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);

  useEffect(() => {
    invoke("host_app_get_info", {}).then(
      (info) => setRunning(info.version),
      () => setRunning(null),
    );
    const stopStatus = updater.onStatus(setStatus);
    const stopProgress = updater.onProgress(setProgress);
    return () => {
      stopStatus();
      stopProgress();
    };
  }, []);

  const check = async () => {
    setChecking(true);
    setProgress(null);
    await updater.checkForUpdates();
    setChecking(false);
  };
  const busy = checking || status?.status === "downloading" || status?.status === "downloaded";

  return (
    <div class="settings-updates" data-field="updates">
      <p>
        Version <span class="mono">{running ?? "unknown"}</span>
      </p>
      <Button onClick={check} disabled={busy}>
        Check for updates
      </Button>
      {checking ? <Spinner /> : null}
      {status?.status === "not-available" ? <p data-field="update-status">Tessaryn is up to date.</p> : null}
      {status?.status === "available" ? (
        <div data-field="update-status">
          <p>
            Version <strong>{status.version}</strong> is available
            {status.date ? ` (released ${status.date.slice(0, 10)})` : ""}.
          </p>
          {status.notes ? <pre class="update-notes">{status.notes}</pre> : null}
          <Button variant="primary" onClick={() => void updater.downloadAndInstall()}>
            Download and install
          </Button>
        </div>
      ) : null}
      {status?.status === "downloading" || status?.status === "downloaded" ? (
        <div data-field="update-status">
          <p>{status.status === "downloading" ? "Downloading the update…" : "Installed. Restarting…"}</p>
          <progress
            max={100}
            value={progress?.percent ?? undefined}
            aria-label="Download progress"
          />
          {progress?.percent != null ? <span> {Math.floor(progress.percent)} %</span> : null}
        </div>
      ) : null}
      {status?.status === "error" ? <ErrorState error={status.message} onRetry={check} /> : null}
    </div>
  );
}
