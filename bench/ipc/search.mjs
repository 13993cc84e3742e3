// fs_search_vault_files through the page's IPC beside the command-line runs it competes
// with, measured in the same run (medians). Usage (under a display):
//   node bench/ipc/search.mjs <tessaryn-desktop> <vault> [rounds]
import { spawnSync } from "node:child_process";

import { fmt, launchApp, median, timeInPage } from "./page.mjs";

const [binary, vault, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg ?? 5);
process.env.TESSARYN_E2E_BINARY = binary;

// The exclusion globs of the search, so the baselines list exactly what it lists.
const GLOBS = ["!.git", "!node_modules", "!.next", "!dist", "!build", "!out", "!venv", "!.venv",
  "!__pycache__", "!coverage", "!.turbo", "!.yarn", "!Library", "!Applications", "!.Trash",
  "!AppData", "!*.app", "!*.photoslibrary"];
const globArgs = GLOBS.flatMap((g) => ["-g", g]);
const quote = (a) => `'${a.replace(/'/g, "'\\''")}'`;
const listing = ["rg", "--files", "--hidden", ...globArgs];

function timeCommand(argv, { shell = false } = {}) {
  const times = [];
  for (let i = 0; i < rounds + 1; i++) {
    const start = process.hrtime.bigint();
    const r = shell
      ? spawnSync("/bin/sh", ["-c", argv], { cwd: vault, maxBuffer: 1 << 30, stdio: ["ignore", "pipe", "pipe"] })
      : spawnSync(argv[0], argv.slice(1), { cwd: vault, maxBuffer: 1 << 30, stdio: ["ignore", "pipe", "pipe"] });
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    if (r.status !== 0) throw new Error(`baseline failed: ${shell ? argv : argv.join(" ")}`);
    if (i > 0) times.push(ms);  // the first run warms the caches
  }
  return median(times);
}

const app = await launchApp();
try {
  await app.session.setTimeouts({ script: 600000 });
  const call = (query) => timeInPage(app, "fs_search_vault_files", { vaultPath: vault, query, limit: 50 }, rounds);
  await call("readme");  // warm-up

  // Name search: ours, rg --files alone, and rg --files piped to fzf --filter.
  const rgFiles = timeCommand(listing);
  const fzf = timeCommand(`${listing.map(quote).join(" ")} | fzf --filter readme`, { shell: true });
  const name = await call("readme");
  console.log(`name search "readme": ${fmt(name.ms)} (${name.size} hits)`);
  console.log(`  baseline rg --files (same globs): ${fmt(rgFiles)}; rg --files | fzf --filter: ${fmt(fzf)}`);
  const nameRatio = name.ms / rgFiles;
  const nameOk = name.ms < fzf && nameRatio <= 1.2;
  console.log(`  ratio to rg --files ${nameRatio.toFixed(2)}x, to the fzf pipeline ${(name.ms / fzf).toFixed(2)}x (target: below the pipeline and <= 1.2x rg --files) ${nameOk ? "PASS" : "FAIL"}`);

  // Content search: ours against the bare ripgrep command it runs (standard input
  // /dev/null, as ours has: ripgrep would search a pipe instead of the folder).
  const bare = timeCommand(["rg", "-n", "--max-count", "3", "--max-columns", "250", "-i", "--hidden", ...globArgs, "-e", "invoice"]);
  const content = await call("?invoice");
  const contentRatio = content.ms / bare;
  console.log(`content search "?invoice": ${fmt(content.ms)} (${content.size} hits); bare ripgrep ${fmt(bare)}; ratio ${contentRatio.toFixed(2)}x (target <= 1.1x) ${contentRatio <= 1.1 ? "PASS" : "FAIL"}`);
} finally {
  await app.close();
}
