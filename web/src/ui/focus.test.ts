import { afterEach, describe, expect, it } from "vitest";
import { focusTarget, guardFocus, returnFocus, returnFocusAfterClose } from "./focus";

// A window: a main area with a table and a button, and perhaps open forms.
function page(forms: { id: string; focused?: boolean }[] = []) {
  document.body.innerHTML = `
    <main id="content" data-area="main"><button id="opener">New</button><div id="grid" data-main-focus tabindex="0">table</div></main>
    ${forms
      .map(
        (f) =>
          `<section class="floating" data-panel="${f.id}" ${f.focused ? 'data-focused="true"' : ""}><header><button>Close</button></header><div class="floating-body"><input id="${f.id}-first"></div></section>`,
      )
      .join("")}`;
  return (id: string) => document.getElementById(id);
}

afterEach(() => {
  document.body.innerHTML = "";
});

describe("where focus returns", () => {
  it.each([
    ["the opener while it is there", [], "opener", "opener"],
    ["the last used form's first field when the opener is gone", [{ id: "a" }, { id: "b", focused: true }, { id: "c" }], null, "b-first"],
    ["the topmost form when none was used", [{ id: "a" }, { id: "c" }], null, "c-first"],
    ["the screen's main content without forms", [], null, "grid"],
  ] as const)("%s", (_what, forms, opener, expected) => {
    const el = page([...forms]);
    expect(focusTarget(opener ? el(opener) : null)?.id).toBe(expected);
  });

  it("skips an opener that was removed, hidden or disabled", () => {
    const el = page();
    const removed = document.createElement("button");
    expect(focusTarget(removed)?.id).toBe("grid");
    el("opener")!.setAttribute("disabled", "");
    expect(focusTarget(el("opener"))?.id).toBe("grid");
    el("opener")!.removeAttribute("disabled");
    el("content")!.setAttribute("inert", "");
    expect(focusTarget(el("opener"))?.id).not.toBe("opener");
  });

  it("leaves focus where the person moved it, when asked to", () => {
    const el = page();
    el("grid")!.focus();
    returnFocus(el("opener"), { onlyIfLost: true });
    expect(document.activeElement?.id).toBe("grid");
    (document.activeElement as HTMLElement).blur();
    returnFocus(el("opener"), { onlyIfLost: true });
    expect(document.activeElement?.id).toBe("opener");
  });

  it("moves focus off the body when the focused element is removed, to the closing form's opener", async () => {
    const el = page([{ id: "a" }, { id: "b", focused: true }]);
    const stop = guardFocus();
    try {
      // A row removed under the focus: the last used form takes it.
      const row = document.createElement("button");
      el("content")!.append(row);
      row.focus();
      row.remove();
      await Promise.resolve();
      await new Promise((r) => setTimeout(r, 0));
      expect(document.activeElement?.id).toBe("b-first");
      // A form closed while focused: its opener takes it.
      el("a-first")!.focus();
      returnFocusAfterClose(el("opener"));
      document.querySelector('[data-panel="a"]')!.remove();
      await new Promise((r) => setTimeout(r, 0));
      expect(document.activeElement?.id).toBe("opener");
    } finally {
      stop();
    }
  });
});
