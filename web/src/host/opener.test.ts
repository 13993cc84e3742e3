import { afterEach, beforeEach, expect, it, vi } from "vitest";
import type { TessarynIpc } from "./ipc";
import { openExternal } from "./opener";

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  delete window.__TESSARYN_IPC__;
  vi.restoreAllMocks();
});

type Answer = boolean | null | "reject";
// ports_open_external's answer, host_opener_open_url's, whether the pop-up opens; the
// steps taken and the result.
it.each<[string, Answer, Answer, boolean, string[], boolean]>([
  ["ports takes it", true, null, true, ["ports_open_external"], true],
  ["ports says false", false, null, true, ["ports_open_external", "host_opener_open_url"], true],
  ["ports fails", "reject", null, true, ["ports_open_external", "host_opener_open_url"], true],
  ["both fail, pop-up", "reject", "reject", true, ["ports_open_external", "host_opener_open_url", "popup"], true],
  ["nothing takes it", false, "reject", false, ["ports_open_external", "host_opener_open_url", "popup"], false],
])("%s", async (_name, ports, opener, popup, steps, result) => {
  const taken: string[] = [];
  const answers: Record<string, Answer> = { ports_open_external: ports, host_opener_open_url: opener };
  const ipc: TessarynIpc = {
    label: "main",
    invoke(cmd, args) {
      taken.push(cmd);
      expect(args).toEqual({ url: "https://x.example/a?b=1" });
      return answers[cmd] === "reject" ? Promise.reject("refused") : Promise.resolve(answers[cmd]);
    },
    listen: () => () => {},
  };
  window.__TESSARYN_IPC__ = ipc;
  vi.spyOn(window, "open").mockImplementation((url) => {
    taken.push("popup");
    expect(url).toBe("https://x.example/a?b=1");
    return popup ? ({} as Window) : null;
  });
  expect(await openExternal("https://x.example/a?b=1")).toBe(result);
  expect(taken).toEqual(steps);
});
