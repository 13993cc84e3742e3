// Shared by the in-page benchmarks: starts the real application (tests/e2e/lib) and
// times IPC calls inside its page with performance.now(), from invoke() to the value
// the page receives.
import { launchApp } from "../../tests/e2e/lib/app.mjs";

export { launchApp };

const TIME_SCRIPT = `
const [cmd, args, rounds, done] = arguments;
(async () => {
  const ipc = window.__TESSARYN_IPC__;
  const times = [];
  let size = null;
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    const value = await ipc.invoke(cmd, args);
    times.push(performance.now() - start);
    size = Array.isArray(value) ? value.length : null;
  }
  done({ ok: true, times, size });
})().catch((e) => done({ ok: false, error: String(e) }));
`;

// Median milliseconds of `rounds` calls of `cmd` made by the page, and the length of
// the last result when it is an array.
export async function timeInPage(app, cmd, args, rounds) {
  const r = await app.session.executeAsync(TIME_SCRIPT, [cmd, args, rounds]);
  if (!r.ok) throw new Error(`${cmd} failed in the page: ${r.error}`);
  return { ms: median(r.times), size: r.size };
}

export function median(values) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.floor((v.length - 1) / 2)];
}

export function fmt(ms) {
  return `${ms.toFixed(1)} ms`;
}
