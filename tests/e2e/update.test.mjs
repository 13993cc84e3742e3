// Self-update in the real binary: a loopback server serves a manifest and a package
// signed with a key made here (minisign), the application runs with APPIMAGE pointing
// at a copy of itself, and the test build reads the endpoint and key from the
// environment (APPIMAGE is a link to that copy). The version offered is the one the
// signature's trusted comment signs; a signature naming no package file, an older signed
// version and a manifest nested 100,000 deep are refused. A tampered package leaves the
// copy byte for byte as it was; a good one replaces it through the link (keeping its mode
// and the link) and the restart runs the new file with the same arguments.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { chmod, copyFile, lstat, mkdir, mkdtemp, readFile, readdir, rm, stat, symlink, writeFile } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";

import { binaryPath, launchApp, until } from "./lib/app.mjs";
import { axe, goto } from "./lib/ui.mjs";

const run = promisify(execFile);
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

describe("self-update", () => {
  let dir;
  let appDir;
  let appimage;
  let link;
  let marker;
  let signatures;
  let server;
  let app;
  const served = { manifest: null, status: 200, package: Buffer.alloc(0) };

  before(async () => {
    dir = await mkdtemp(join(tmpdir(), "tessaryn-update-"));
    appDir = join(dir, "apps");
    await run("mkdir", ["-p", appDir]);
    appimage = join(appDir, "Tessaryn.AppImage");
    await copyFile(binaryPath(), appimage);
    await chmod(appimage, 0o755);
    link = join(dir, "bin", "tessaryn");
    await mkdir(join(dir, "bin"));
    await symlink(appimage, link);
    marker = join(dir, "restarted");
    // The new "release": a script that records how it was started.
    await writeFile(join(dir, "package"), `#!/bin/sh\necho "$@" > "${marker}"\n`);
    await run("minisign", ["-G", "-W", "-p", join(dir, "key.pub"), "-s", join(dir, "key.sec")]);
    const sign = async (name, trusted) => {
      const out = join(dir, `${name}.minisig`);
      await run("minisign", ["-S", "-s", join(dir, "key.sec"), "-m", join(dir, "package"), "-x", out, "-t", trusted]);
      return (await readFile(out)).toString("base64");
    };
    signatures = {
      good: await sign("good", "timestamp:1764583200\tfile:tessaryn-9.0.0-x86_64.AppImage\thashed"),
      older: await sign("older", "file:tessaryn-1.0.0-x86_64.AppImage"),
      same: await sign("same", "file:tessaryn-1.1.13-x86_64.AppImage"),
      noFile: await sign("no-file", "version:9.0.0"),
    };

    server = createServer((req, res) => {
      if (req.url === "/updates.json") {
        if (served.status === 204) return res.writeHead(204).end();
        res.writeHead(200, { "content-type": "application/json" }).end(served.raw ?? JSON.stringify(served.manifest));
      } else if (req.url === "/package") {
        res.writeHead(200, { "content-length": served.package.length }).end(served.package);
      } else {
        res.writeHead(404).end();
      }
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const base = `http://127.0.0.1:${server.address().port}`;
    const signature = signatures.good;
    served.manifest = {
      // Not signed: the offer carries the signed 9.0.0 instead.
      version: "99.0.0",
      notes: "New things",
      pub_date: "2026-12-01T10:00:00Z",
      platforms: { "linux-x86_64": { url: `${base}/package`, signature } },
    };
    app = await launchApp({
      extraEnv: {
        APPIMAGE: link,
        TESSARYN_UPDATE_ENDPOINT: `${base}/updates.json`,
        TESSARYN_UPDATE_PUBKEY: (await readFile(join(dir, "key.pub"))).toString("base64"),
      },
    });
  });

  after(async () => {
    await app?.close();
    server?.close();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  it("answers the manifest with the running version, or null when there is no update", async () => {
    served.status = 204;
    assert.equal(await app.call("host_updater_check"), null);
    served.status = 200;
    const answer = await app.call("host_updater_check");
    assert.equal(answer.version, "9.0.0");
    assert.equal(answer.notes, "New things");
    assert.equal(answer.current_version, "1.1.13");
  });

  it("refuses a signature naming no package file, an older signed version and a manifest nested 100,000 deep", async () => {
    const good = served.manifest;
    const withSignature = (signature, version) => ({
      ...good,
      version,
      platforms: { "linux-x86_64": { ...good.platforms["linux-x86_64"], signature } },
    });
    const cases = [
      [withSignature(signatures.noFile, "9.0.0"), /names no package file tessaryn-\{version\}-x86_64\.AppImage/],
      [withSignature(signatures.older, "99.0.0"), /^The offered update is older than the running version$/],
      [withSignature(signatures.same, "99.0.0"), /^The offered update is older than the running version$/],
    ];
    const before = sha256(await readFile(appimage));
    for (const [manifest, error] of cases) {
      served.manifest = manifest;
      const checked = await app.invoke("host_updater_check");
      assert.equal(checked.ok, false);
      assert.match(checked.error, error);
      const installed = await app.invoke("host_updater_download_and_install");
      assert.equal(installed.ok, false);
      assert.match(installed.error, error);
    }
    served.manifest = good;
    served.raw = `{"platforms":{"linux-x86_64":{"url":"x","signature":"y"}},"deep":${"[".repeat(100000)}${"]".repeat(100000)}}`;
    const deep = await app.invoke("host_updater_check");
    assert.equal(deep.ok, false);
    assert.match(deep.error, /nested deeper than the limit of 256 levels/);
    served.raw = null;
    assert.equal((await app.call("host_updater_check")).version, "9.0.0");
    assert.equal(sha256(await readFile(appimage)), before);
    assert.deepEqual(await readdir(appDir), ["Tessaryn.AppImage"]);
  });

  it("refuses a tampered package and leaves the AppImage byte for byte as it was", async () => {
    const before = sha256(await readFile(appimage));
    const good = await readFile(join(dir, "package"));
    served.package = Buffer.concat([good.subarray(0, 10), Buffer.from("X"), good.subarray(11)]);
    const r = await app.invoke("host_updater_download_and_install");
    assert.equal(r.ok, false);
    assert.match(r.error, /does not verify/);
    assert.equal(sha256(await readFile(appimage)), before);
    assert.deepEqual(await readdir(appDir), ["Tessaryn.AppImage"]);
  });

  it("Settings says it is up to date, offers the release with its notes, and shows a refused package", async () => {
    const section = "[data-section=updates]";
    const text = () => app.session.execute(`return document.querySelector('${section}')?.textContent ?? ''`);
    const press = (label) =>
      app.session.execute(
        `const b = [...document.querySelectorAll('${section} button')].find((x) => x.textContent.trim() === arguments[0]);
         if (!b || b.disabled) return false;
         b.click();
         return true;`,
        [label],
      );
    await goto(app, "/settings");
    served.status = 204;
    await until(() => press("Check for updates"), { what: "the check button" });
    await until(async () => (await text()).includes("Tessaryn is up to date."), { what: "up to date" });

    served.status = 200;
    await press("Check for updates");
    // The package's address is on 127.0.0.1: its numbers are not taken for the version.
    await until(async () => (await text()).includes("Version 9.0.0 is available"), { what: "the offer" });
    assert.match(await text(), /New things/);

    const before = sha256(await readFile(appimage));
    const good = await readFile(join(dir, "package"));
    served.package = Buffer.concat([good.subarray(0, 10), Buffer.from("X"), good.subarray(11)]);
    await press("Download and install");
    const alert = await until(
      () => app.session.execute(`return document.querySelector('${section} [role=alert]')?.textContent ?? null`),
      { timeoutMs: 15000, what: "the refusal" },
    );
    assert.match(alert, /The update was not installed/);
    assert.match(alert, /does not verify/);
    assert.equal(sha256(await readFile(appimage)), before);
    assert.deepEqual(await axe(app, section), []);
  });

  it("installs a good package with progress, keeps the mode and restarts into it", async () => {
    served.package = await readFile(join(dir, "package"));
    await app.recordEvents("host:updater-progress");
    assert.equal(await app.call("host_updater_download_and_install"), null);
    assert.deepEqual(await readFile(appimage), served.package);
    assert.equal((await stat(appimage)).mode & 0o777, 0o755);
    assert.ok((await lstat(link)).isSymbolicLink(), "the APPIMAGE link was replaced by a file");
    const progress = await app.waitForEvent("host:updater-progress", {
      pred: (e) => e.payload.received === served.package.length,
    });
    assert.equal(progress.payload.total, served.package.length);

    // The restart answers first, then the application ends and the new file runs.
    await app.call("host_process_restart");
    const args = await until(() => readFile(marker, "utf8").catch(() => null), {
      timeoutMs: 20000,
      what: "the restarted program",
    });
    assert.equal(args.trim(), "--automation");
  });
});
