import { afterEach, describe, expect, it } from "vitest";
import { type Toast, toast, toastStack, toasts } from "./toast";

const list = (kinds: string): Toast[] =>
  [...kinds].map((k, i) => ({ id: i + 1, kind: k === "e" ? "error" : k === "s" ? "success" : "info", text: `${k}${i + 1}` }));

describe("the toast stack", () => {
  afterEach(() => {
    toasts.value = [];
  });

  it.each([
    ["", "", 0],
    ["eee", "e1 e2 e3", 0],
    ["eeee", "e2 e3 e4", 1],
    ["eeeeeee", "e5 e6 e7", 4],
    ["esieeie", "s2 i3 e4 e5 i6 e7", 1],
    ["sssss", "s1 s2 s3 s4 s5", 0],
  ])("%j shows %j and collapses %i", (kinds, shown, collapsed) => {
    const stack = toastStack(list(kinds));
    expect(stack.shown.map((t) => t.text).join(" ")).toBe(shown);
    expect(stack.collapsed).toBe(collapsed);
  });

  it("keeps every error until dismissed, however many successes come", () => {
    for (let i = 0; i < 5; i++) toast.error(`failed ${i}`);
    for (let i = 0; i < 10; i++) toast.success(`ok ${i}`);
    expect(toasts.value.filter((t) => t.kind === "error").map((t) => t.text)).toEqual(["failed 0", "failed 1", "failed 2", "failed 3", "failed 4"]);
    expect(toastStack(toasts.value).collapsed).toBe(2);
  });
});
