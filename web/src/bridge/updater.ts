// The bridge's updater: asks the host's update service for the release manifest, decides
// with the version rules below whether the offered release is newer than the running
// one, then downloads and installs it (progress from "host:updater-progress") and
// restarts through the process commands. Listeners see the statuses "not-available",
// "available", "downloading", "downloaded" and "error".
import { errorText, invoke, listen } from "../host/ipc";

export type UpdateStatus =
  | { status: "not-available" }
  | { status: "available"; version: string; currentVersion: string; date: string | null; notes: string | null }
  | { status: "downloading" }
  | { status: "downloaded" }
  | { status: "error"; message: string };

export interface UpdateProgress {
  received: number;
  total: number | null;
  // received / total as a percentage, at most 100; null while the total is unknown.
  percent: number | null;
}

const PLATFORM = "linux-x86_64";
const VERSION_KEY = "version_linux";

// Three numbers: a leading "v" dropped, anything from the first "-" or "+" dropped,
// missing or unreadable parts counting as 0.
export function versionParts(version: string): [number, number, number] {
  let v = version.trim();
  if (v.startsWith("v")) v = v.slice(1);
  const cut = v.search(/[-+]/);
  if (cut >= 0) v = v.slice(0, cut);
  const parts = v.split(".");
  const at = (i: number): number => {
    const n = Number.parseInt(parts[i] ?? "", 10);
    return Number.isFinite(n) ? n : 0;
  };
  return [at(0), at(1), at(2)];
}

export function compareVersions(a: string, b: string): number {
  const x = versionParts(a);
  const y = versionParts(b);
  for (let i = 0; i < 3; i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

const nonEmpty = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";

// A url without its scheme, credentials, host and port; as it stands when it has none.
function withoutHost(url: string): string {
  const m = /^[a-z][a-z0-9+.-]*:\/\/[^/?#]*/i.exec(url);
  return m ? url.slice(m[0].length) : url;
}

// The version offered for this platform: `version_linux`, else the platform entry's
// `version`, else the first "{digits}.{digits}.{digits}" in its url, else the manifest's
// own `version`. The url's address part is skipped, so a numeric host such as
// 192.168.1.20 is not read as a version.
export function offeredVersion(manifest: Record<string, unknown>): string | null {
  if (nonEmpty(manifest[VERSION_KEY])) return manifest[VERSION_KEY];
  const platforms = manifest.platforms;
  const entry =
    platforms && typeof platforms === "object" ? (platforms as Record<string, unknown>)[PLATFORM] : undefined;
  if (entry && typeof entry === "object") {
    const e = entry as Record<string, unknown>;
    if (nonEmpty(e.version)) return e.version;
    if (typeof e.url === "string") {
      const m = /\d+\.\d+\.\d+/.exec(withoutHost(e.url));
      if (m) return m[0];
    }
  }
  return nonEmpty(manifest.version) ? manifest.version : null;
}

type Listener<T> = (value: T) => void;

function listenerSet<T>() {
  const set = new Set<Listener<T>>();
  return {
    add(cb: Listener<T>): () => void {
      set.add(cb);
      return () => {
        set.delete(cb);
      };
    },
    emit(value: T) {
      for (const cb of Array.from(set)) {
        try {
          cb(value);
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
}

const statuses = listenerSet<UpdateStatus>();
const progress = listenerSet<UpdateProgress>();

function report(status: UpdateStatus): UpdateStatus {
  statuses.emit(status);
  return status;
}

export const updater = {
  async checkForUpdates(): Promise<UpdateStatus> {
    try {
      const manifest = await invoke("host_updater_check", {});
      if (!manifest) return report({ status: "not-available" });
      const current = nonEmpty(manifest.current_version)
        ? manifest.current_version
        : (await invoke("host_app_get_info", {})).version;
      const offered = offeredVersion(manifest);
      if (!offered || compareVersions(offered, current) <= 0) return report({ status: "not-available" });
      return report({
        status: "available",
        version: offered,
        currentVersion: current,
        date: nonEmpty(manifest.pub_date) ? manifest.pub_date : null,
        notes: nonEmpty(manifest.notes) ? manifest.notes : null,
      });
    } catch (e) {
      console.error(e);
      return report({ status: "error", message: errorText(e) });
    }
  },

  // Downloads, verifies and installs the update, then restarts the application. False
  // when it failed (the "error" status carries the reason).
  async downloadAndInstall(): Promise<boolean> {
    report({ status: "downloading" });
    const stop = listen("host:updater-progress", (p) => {
      const total = typeof p.total === "number" && p.total > 0 ? p.total : null;
      progress.emit({
        received: p.received,
        total,
        percent: total === null ? null : Math.min(100, (p.received / total) * 100),
      });
    });
    try {
      await invoke("host_updater_download_and_install", {});
      report({ status: "downloaded" });
      await invoke("host_process_restart", {});
      return true;
    } catch (e) {
      console.error(e);
      report({ status: "error", message: errorText(e) });
      return false;
    } finally {
      stop();
    }
  },

  onStatus(cb: (status: UpdateStatus) => void): () => void {
    return statuses.add(cb);
  },

  onProgress(cb: (progress: UpdateProgress) => void): () => void {
    return progress.add(cb);
  },
};
