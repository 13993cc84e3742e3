// Health probe of the runtime from our page. A cross-origin answer is readable only when
// the runtime sends CORS headers: then a 2xx is required. Without them the browser gives
// an opaque answer, which still proves something listens; only a network error (nothing
// listening, time-out) counts as down.

export type FetchLike = (url: string, init: RequestInit) => Promise<Response>;

async function withTimeout<T>(timeoutMs: number, run: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  try {
    return await run(ctl.signal);
  } finally {
    clearTimeout(timer);
  }
}

export async function probeHealth(url: string, timeoutMs: number, fetchImpl: FetchLike = fetch): Promise<boolean> {
  const deadline = Date.now() + timeoutMs;
  try {
    const res = await withTimeout(timeoutMs, (signal) => fetchImpl(url, { mode: "cors", cache: "no-store", signal }));
    return res.ok;
  } catch {
    // A CORS refusal and a network error look alike here; ask again without CORS.
  }
  const left = deadline - Date.now();
  if (left <= 0) return false;
  try {
    const res = await withTimeout(left, (signal) => fetchImpl(url, { mode: "no-cors", cache: "no-store", signal }));
    return res.type === "opaque" || res.ok;
  } catch {
    return false;
  }
}
