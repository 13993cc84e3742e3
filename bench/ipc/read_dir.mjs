// fs_read_dir of a large folder as the page receives it, beside the native baselines
// measured in the same run. Usage (under a display): node bench/ipc/read_dir.mjs
// <tessaryn-desktop> <folder> <baseline helper> [rounds]
import { execFileSync } from "node:child_process";

import { fmt, launchApp, timeInPage } from "./page.mjs";

const [binary, folder, helper, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg ?? 5);
process.env.TESSARYN_E2E_BINARY = binary;

const baselines = execFileSync(helper, [folder, String(rounds)], { encoding: "utf8" });
process.stdout.write(baselines);
const first = Number(/entry type \+ JSON: ([\d.]+) ms/.exec(baselines)[1]);

const app = await launchApp();
try {
  await app.session.setTimeouts({ script: 600000 });
  await timeInPage(app, "fs_read_dir", { dirPath: folder }, 1);  // warm-up
  const { ms, size } = await timeInPage(app, "fs_read_dir", { dirPath: folder }, rounds);
  console.log(`fs_read_dir through IPC, as the page receives it: ${fmt(ms)} (${size} entries), median of ${rounds}`);
  const ratio = ms / first;
  console.log(`ratio to the first baseline: ${ratio.toFixed(2)}x (target <= 4x) ${ratio <= 4 ? "PASS" : "FAIL"}`);
} finally {
  await app.close();
}
