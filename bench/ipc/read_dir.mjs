// fs_read_dir of a large folder as the page receives it, beside the native baselines
// measured in the same run. Rounds alternate (baselines, then the call through IPC), so a
// change in the machine's load falls on both sides; figures are medians. Usage (under a
// display): node bench/ipc/read_dir.mjs <tessaryn-desktop> <folder> <baseline helper> [rounds]
import { execFileSync } from "node:child_process";

import { fmt, launchApp, median, timeInPage } from "./page.mjs";

const [binary, folder, helper, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg ?? 5);
process.env.TESSARYN_E2E_BINARY = binary;

const figure = (text, label) => Number(new RegExp(`${label}: ([\\d.]+) ms`).exec(text)[1]);

const app = await launchApp();
try {
  await app.session.setTimeouts({ script: 600000 });
  await timeInPage(app, "fs_read_dir", { dirPath: folder }, 1);  // warm-up
  const plain = [], lstat = [], native = [], ipc = [];
  let size = null;
  for (let i = 0; i < rounds; i++) {
    const b = execFileSync(helper, [folder, "1"], { encoding: "utf8" });
    plain.push(figure(b, "entry type \\+ JSON"));
    lstat.push(figure(b, "lstat per entry \\+ JSON"));
    native.push(figure(b, "reply text"));
    const r = await timeInPage(app, "fs_read_dir", { dirPath: folder }, 1);
    ipc.push(r.ms);
    size = r.size;
  }
  const first = median(plain);
  console.log(`baseline readdir with the entry type + JSON: ${fmt(first)}`);
  console.log(`baseline readdir with an lstat per entry + JSON: ${fmt(median(lstat))}`);
  console.log(`fs_read_dir on the native side, reply text: ${fmt(median(native))}`);
  console.log(`fs_read_dir through IPC, as the page receives it: ${fmt(median(ipc))} (${size} entries)`);
  console.log(`medians of ${rounds} alternating rounds; IPC rounds: ${ipc.map((t) => t.toFixed(0)).join(", ")} ms`);
  const ratio = median(ipc) / first;
  console.log(`ratio to the first baseline: ${ratio.toFixed(2)}x (target <= 4x) ${ratio <= 4 ? "PASS" : "FAIL"}`);
} finally {
  await app.close();
}
