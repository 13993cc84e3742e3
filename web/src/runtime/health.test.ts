import { describe, expect, it } from "vitest";

import { type FetchLike, probeHealth } from "./health";

type Answer = { status: number; type?: ResponseType } | "network-error" | "hang";

// A stand-in fetch answering per mode: a readable response, an opaque one, or an error.
function fetchWith(answers: { cors: Answer; noCors: Answer }): { fetch: FetchLike; modes: string[] } {
  const modes: string[] = [];
  const fetch: FetchLike = (_url, init) => {
    modes.push(String(init.mode));
    const a = init.mode === "cors" ? answers.cors : answers.noCors;
    if (a === "network-error") return Promise.reject(new TypeError("Load failed"));
    if (a === "hang") {
      return new Promise((_resolve, reject) => init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))));
    }
    const res = { ok: a.status >= 200 && a.status < 300, status: a.status, type: a.type ?? "cors" } as Response;
    return Promise.resolve(res);
  };
  return { fetch, modes };
}

describe("health probe", () => {
  it.each([
    { name: "readable 200", cors: { status: 200 }, noCors: "network-error", up: true, modes: ["cors"] },
    { name: "readable 503", cors: { status: 503 }, noCors: { status: 0, type: "opaque" }, up: false, modes: ["cors"] },
    { name: "no CORS headers, opaque answer", cors: "network-error", noCors: { status: 0, type: "opaque" }, up: true, modes: ["cors", "no-cors"] },
    { name: "nothing listening", cors: "network-error", noCors: "network-error", up: false, modes: ["cors", "no-cors"] },
  ] as const)("$name: up=$up", async ({ cors, noCors, up, modes }) => {
    const f = fetchWith({ cors, noCors });
    await expect(probeHealth("http://127.0.0.1:8650/health", 1500, f.fetch)).resolves.toBe(up);
    expect(f.modes).toEqual(modes);
  });

  it("counts a hung answer as down within the time-out", async () => {
    const f = fetchWith({ cors: "hang", noCors: "hang" });
    const t0 = Date.now();
    await expect(probeHealth("http://127.0.0.1:8650/health", 100, f.fetch)).resolves.toBe(false);
    expect(Date.now() - t0).toBeLessThan(1000);
  });
});
