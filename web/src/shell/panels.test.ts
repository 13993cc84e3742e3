import { describe, expect, it } from "vitest";
import { detailsVisible } from "./panels";

const records = { id: "records", details: true };
const vault = { id: "vault" };
const selection = (screen: string) => ({ screen });

describe("the details panel", () => {
  it.each([
    ["a selection on a screen with details", records, selection("records"), {}, true],
    ["no selection", records, null, {}, false],
    ["closed by the person on this screen", records, selection("records"), { records: false }, false],
    ["closed on another screen only", records, selection("records"), { agent: false }, true],
    ["a screen without details, even with content", vault, selection("vault"), {}, false],
    ["another screen's selection", records, selection("agent"), {}, false],
    ["no screen", undefined, selection("records"), {}, false],
  ] as const)("%s: shown %s", (_what, screen, content, choice, shown) => {
    expect(detailsVisible(screen, content, choice)).toBe(shown);
  });
});
