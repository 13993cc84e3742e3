// The first window on a small screen: an X server of its own at 1280x800 (smaller than the
// default 1400x900), where the main window opens at 90% of the work area, centred, and a
// saved place is restored only when it still fits.
import assert from "node:assert/strict";
import { spawn, execFile } from "node:child_process";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";

import { launchApp, until } from "./lib/app.mjs";

const run = promisify(execFile);
const SCREEN = { width: 1280, height: 800 };

// Starts Xvfb on a display number it picks itself (-displayfd) and answers ":n".
async function startXvfb() {
  const xvfb = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", `${SCREEN.width}x${SCREEN.height}x24`, "-nolisten", "tcp"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  let out = "";
  const display = await new Promise((resolve, reject) => {
    xvfb.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(`:${out.trim()}`);
    });
    xvfb.on("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { display, stop: () => xvfb.kill() };
}

describe("first window on a 1280x800 screen", () => {
  let x;
  const xdotool = (display, args) => run("xdotool", args, { env: { ...process.env, DISPLAY: display } });

  // Launches on the small screen (with a window-state file written first, if given) and
  // answers the main window's X11 geometry once it has settled at its first place.
  async function firstPlace(saved) {
    const home = await mkdtemp(join(tmpdir(), "tessaryn-e2e-screen-"));
    if (saved) {
      const dir = join(home, ".local/share/com.tessaryn.app");
      await mkdir(dir, { recursive: true });
      await writeFile(join(dir, "window-state.json"), JSON.stringify(saved));
    }
    const app = await launchApp({ home, extraEnv: { DISPLAY: x.display } });
    try {
      const [id] = await until(
        async () => {
          const { stdout } = await xdotool(x.display, ["search", "--onlyvisible", "--name", "^Tessaryn$"]).catch(() => ({ stdout: "" }));
          const ids = stdout.split("\n").filter(Boolean);
          return ids.length === 1 && ids;
        },
        { what: "the main window on the small screen" },
      );
      const { stdout } = await xdotool(x.display, ["getwindowgeometry", "--shell", id]);
      const g = Object.fromEntries(stdout.trim().split("\n").map((l) => l.split("=")));
      return { x: Number(g.X), y: Number(g.Y), width: Number(g.WIDTH), height: Number(g.HEIGHT) };
    } finally {
      await app.close();
    }
  }

  const inside = (g) => g.x >= 0 && g.y >= 0 && g.x + g.width <= SCREEN.width && g.y + g.height <= SCREEN.height;

  before(async () => {
    x = await startXvfb();
  });
  after(() => x?.stop());

  it("opens at 90% of the work area, centred, when the default size does not fit", async () => {
    const g = await firstPlace(null);
    assert.ok(inside(g), JSON.stringify(g));
    assert.deepEqual(g, { x: 64, y: 40, width: 1152, height: 720 });
  });

  it("restores a saved place only while it fits the work area", async () => {
    const fits = { x: 100, y: 50, width: 1000, height: 700, maximized: false };
    assert.deepEqual(await firstPlace(fits), { x: 100, y: 50, width: 1000, height: 700 });
    // Saved on a larger screen: too large here, or placed beyond this screen's edge.
    for (const saved of [
      { x: 40, y: 30, width: 1400, height: 900, maximized: false },
      { x: 600, y: 300, width: 1000, height: 700, maximized: false },
    ]) {
      const g = await firstPlace(saved);
      assert.deepEqual(g, { x: 64, y: 40, width: 1152, height: 720 }, JSON.stringify(saved));
    }
  });
});
