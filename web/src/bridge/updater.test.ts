import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HostEvent, TessarynIpc } from "../host/ipc";
import { compareVersions, offeredVersion, updater, versionParts, type UpdateStatus } from "./updater";

describe("version rules", () => {
  it.each([
    ["1.2.3", [1, 2, 3]],
    ["v1.2.3", [1, 2, 3]],
    ["1.2.3-beta.4", [1, 2, 3]],
    ["1.2.3+build.7", [1, 2, 3]],
    ["1.2", [1, 2, 0]],
    ["2", [2, 0, 0]],
    ["", [0, 0, 0]],
    ["v1.x.3", [1, 0, 3]],
  ] as const)("%s reads as %j", (text, parts) => {
    expect(versionParts(text)).toEqual(parts);
  });

  it.each([
    ["1.1.14", "1.1.13", 1],
    ["1.2", "1.1.13", 1],
    ["v1.1.13", "1.1.13", 0],
    ["1.1.13-rc.1", "1.1.13", 0],
    ["1.1.9", "1.1.13", -1],
    ["1.10.0", "1.9.9", 1],
  ] as const)("%s against %s is %i", (a, b, sign) => {
    expect(compareVersions(a, b)).toBe(sign);
  });

  it.each([
    ["version_linux first", { version: "1.0.0", version_linux: "3.0.0", platforms: { "linux-x86_64": { version: "2.0.0", url: "https://x/4.0.0/a" } } }, "3.0.0"],
    ["an empty version_linux is skipped", { version: "1.0.0", version_linux: " ", platforms: { "linux-x86_64": { version: "2.0.0" } } }, "2.0.0"],
    ["then the platform entry's version", { version: "1.0.0", platforms: { "linux-x86_64": { version: "2.0.0", url: "https://x/4.0.0/a" } } }, "2.0.0"],
    ["then the digits in its url", { version: "1.0.0", platforms: { "linux-x86_64": { url: "https://x/Tessaryn_4.5.6_amd64.AppImage" } } }, "4.5.6"],
    ["then the manifest's own version", { version: "1.0.0", platforms: { "linux-x86_64": { url: "https://x/latest" } } }, "1.0.0"],
    ["a numeric host is not a version", { version: "1.0.0", platforms: { "linux-x86_64": { url: "http://127.0.0.1:8080/latest" } } }, "1.0.0"],
    ["digits after a numeric host count", { version: "1.0.0", platforms: { "linux-x86_64": { url: "https://10.1.2.3/r/2.4.6/Tessaryn.AppImage" } } }, "2.4.6"],
    ["a url without a scheme is read whole", { version: "1.0.0", platforms: { "linux-x86_64": { url: "Tessaryn-3.2.1.AppImage" } } }, "3.2.1"],
    ["other platforms do not count", { version: "1.0.0", version_windows: "9.0.0", platforms: { "darwin-aarch64": { version: "8.0.0" } } }, "1.0.0"],
  ] as const)("%s", (_name, manifest, offered) => {
    expect(offeredVersion(manifest as Record<string, unknown>)).toBe(offered);
  });
});

function fakeIpc(answers: Record<string, unknown>, failures: Record<string, string> = {}) {
  const calls: string[] = [];
  const listeners = new Map<string, ((e: HostEvent) => unknown)[]>();
  const ipc: TessarynIpc = {
    label: "main",
    invoke(cmd) {
      calls.push(cmd);
      if (cmd in failures) return Promise.reject(failures[cmd]);
      if (cmd === "host_updater_download_and_install") {
        for (const received of [50, 100, 120]) emit("host:updater-progress", { received, total: 100 });
      }
      return Promise.resolve(cmd in answers ? answers[cmd] : null);
    },
    listen(event, handler) {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((h) => h !== handler));
    },
  };
  const emit = (event: string, payload: unknown) => (listeners.get(event) ?? []).forEach((h) => h({ event, payload }));
  return { ipc, calls };
}

describe("updater object", () => {
  beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));
  afterEach(() => {
    delete window.__TESSARYN_IPC__;
    vi.restoreAllMocks();
  });

  const manifest = (version: string) => ({
    version,
    notes: "Faster search",
    pub_date: "2026-12-01T10:00:00Z",
    platforms: { "linux-x86_64": { url: "https://x/p", signature: "c2ln" } },
    current_version: "1.1.13",
  });

  it.each([
    ["a newer release is available", manifest("1.2.0"), "available"],
    ["the same release is not", manifest("v1.1.13"), "not-available"],
    ["an older release is not", manifest("1.0.9"), "not-available"],
    ["no update from the endpoint", null, "not-available"],
  ] as const)("%s", async (_name, answer, status) => {
    window.__TESSARYN_IPC__ = fakeIpc({ host_updater_check: answer }).ipc;
    const seen: UpdateStatus[] = [];
    const stop = updater.onStatus((s) => seen.push(s));
    const result = await updater.checkForUpdates();
    stop();
    expect(result.status).toBe(status);
    expect(seen.map((s) => s.status)).toEqual([status]);
    if (result.status === "available") {
      expect(result).toMatchObject({ version: "1.2.0", currentVersion: "1.1.13", notes: "Faster search" });
    }
  });

  it("reports a refused check as an error with the host's text", async () => {
    window.__TESSARYN_IPC__ = fakeIpc({}, { host_updater_check: "The update manifest has no package for linux-x86_64" }).ipc;
    expect(await updater.checkForUpdates()).toEqual({
      status: "error",
      message: "The update manifest has no package for linux-x86_64",
    });
  });

  it("downloads with capped progress, then restarts; a refused package reports the error", async () => {
    const host = fakeIpc({});
    window.__TESSARYN_IPC__ = host.ipc;
    const statuses: string[] = [];
    const percents: (number | null)[] = [];
    const stopStatus = updater.onStatus((s) => statuses.push(s.status));
    const stopProgress = updater.onProgress((p) => percents.push(p.percent));
    expect(await updater.downloadAndInstall()).toBe(true);
    expect(statuses).toEqual(["downloading", "downloaded"]);
    expect(percents).toEqual([50, 100, 100]);
    expect(host.calls).toEqual(["host_updater_download_and_install", "host_process_restart"]);

    statuses.length = 0;
    window.__TESSARYN_IPC__ = fakeIpc({}, { host_updater_download_and_install: "The update's signature does not verify" }).ipc;
    expect(await updater.downloadAndInstall()).toBe(false);
    expect(statuses).toEqual(["downloading", "error"]);
    stopStatus();
    stopProgress();
  });
});
