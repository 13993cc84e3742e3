// "Check for updates": the running version, the offered release with its notes, and the
// download's progress. The update is verified by the host before it replaces anything.
import { CircleAlert, CircleCheck } from "lucide-preact";
import { useEffect, useState } from "preact/hooks";
import { updater, type UpdateProgress, type UpdateStatus } from "../../bridge/updater";
import { errorText, invoke } from "../../host/ipc";
import { Button } from "../../ui";
import "./updates.css";

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ["KB", "MB", "GB"];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v >= 100 ? Math.round(v) : v.toFixed(1)} ${units[u]}`;
}

function releaseDate(iso: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime())
    ? iso.slice(0, 10)
    : d.toLocaleDateString(undefined, { year: "numeric", month: "long", day: "numeric", timeZone: "UTC" });
}

function progressText(p: UpdateProgress | null): string {
  if (!p) return "Starting the download…";
  if (p.total === null || p.percent === null) return `${formatBytes(p.received)} received`;
  return `${Math.floor(p.percent)}% · ${formatBytes(p.received)} of ${formatBytes(p.total)}`;
}

export default function UpdatesSection() {
  const [running, setRunning] = useState<string | null>(null);
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [offered, setOffered] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [failedAt, setFailedAt] = useState<"check" | "install">("check");

  useEffect(() => {
    invoke("host_app_get_info", {}).then(
      (info) => setRunning(info.version),
      (e: unknown) => {
        console.error(`[updates] ${errorText(e)}`);
        setRunning(null);
      },
    );
    const stopStatus = updater.onStatus((s) => {
      setStatus(s);
      if (s.status === "available") setOffered(s.version);
    });
    const stopProgress = updater.onProgress(setProgress);
    return () => {
      stopStatus();
      stopProgress();
    };
  }, []);

  const check = async () => {
    setChecking(true);
    setProgress(null);
    setFailedAt("check");
    try {
      await updater.checkForUpdates();
    } finally {
      setChecking(false);
    }
  };
  const install = async () => {
    setProgress(null);
    setFailedAt("install");
    await updater.downloadAndInstall();
  };
  const working = status?.status === "downloading" || status?.status === "downloaded";

  return (
    <div class="updates" data-field="updates">
      <div class="updates-head">
        <div>
          <div class="updates-running">
            Tessaryn <span class="mono">{running ?? "(version unknown)"}</span>
          </div>
          {checking ? (
            <div class="updates-line secondary" role="status">
              <span class="updates-spinner" aria-hidden="true" />
              Checking for updates…
            </div>
          ) : status?.status === "not-available" ? (
            <div class="updates-line" data-field="update-status" role="status">
              <CircleCheck size={16} class="updates-ok" aria-hidden="true" />
              Tessaryn is up to date.
            </div>
          ) : null}
        </div>
        <Button onClick={() => void check()} disabled={checking || working}>
          Check for updates
        </Button>
      </div>

      {status?.status === "available" ? (
        <div class="updates-offer" data-field="update-status">
          <div>
            <strong>Version {status.version} is available</strong>
            {status.date ? <span class="secondary"> · released {releaseDate(status.date)}</span> : null}
          </div>
          {status.notes ? (
            <div class="updates-notes" tabIndex={0} role="region" aria-label="Release notes">
              {status.notes}
            </div>
          ) : null}
          <div>
            <Button variant="primary" onClick={() => void install()}>
              Download and install
            </Button>
          </div>
        </div>
      ) : null}

      {working ? (
        <div class="updates-offer" data-field="update-status" aria-live="polite">
          <div>
            {status?.status === "downloading"
              ? `Downloading version ${offered ?? "update"}…`
              : "Installed and verified. Restarting…"}
          </div>
          <div
            class={`updates-bar${progress?.percent == null && status?.status === "downloading" ? " indeterminate" : ""}`}
            role="progressbar"
            aria-label="Download progress"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={status?.status === "downloaded" ? 100 : (progress?.percent ?? undefined)}
          >
            <div
              class="updates-bar-fill"
              style={{ width: `${status?.status === "downloaded" ? 100 : (progress?.percent ?? 0)}%` }}
            />
          </div>
          <div class="secondary updates-detail">
            {status?.status === "downloading"
              ? progressText(progress)
              : "The signature was checked before the application was replaced."}
          </div>
        </div>
      ) : null}

      {status?.status === "error" ? (
        <div class="updates-error" role="alert">
          <CircleAlert size={16} class="updates-error-icon" aria-hidden="true" />
          <div class="updates-error-body">
            <strong>{failedAt === "install" ? "The update was not installed" : "Could not check for updates"}</strong>
            <div class="mono">{status.message}</div>
            <div class="secondary">
              {failedAt === "install"
                ? "Nothing on disk was changed. Try again later."
                : "Check the network connection and try again."}
            </div>
            <div>
              <Button onClick={() => void (failedAt === "install" ? install() : check())}>Retry</Button>
            </div>
          </div>
        </div>
      ) : null}
    </div>
  );
}
