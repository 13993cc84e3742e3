import { beforeEach, describe, expect, it } from "vitest";

import { focusNextArea, trackAreaFocus } from "./areas";
import { windowKeyAction } from "./keyboard";

describe("window areas", () => {
  beforeEach(() => {
    document.body.innerHTML = `
      <header><button id="title">t</button></header>
      <nav data-area="navigation" aria-label="Screens"><a id="n1" href="#a">a</a><a id="n2" href="#b">b</a></nav>
      <main data-area="main" aria-label="Terminal"><div class="xterm"><textarea id="term"></textarea></div></main>
      <aside data-area="details" aria-label="Details"><p>Nothing selected</p></aside>
      <aside data-area="dock" hidden><button id="hidden">h</button></aside>`;
  });
  trackAreaFocus(document);
  const active = () => document.activeElement;

  it("moves to the next and previous area, wrapping, back to where focus was", () => {
    document.getElementById("n2")!.focus();
    document.getElementById("term")!.focus();
    // main -> details (nothing focusable: the landmark itself) -> navigation, wrapping.
    expect(focusNextArea(false)?.dataset.area).toBe("details");
    expect(active()).toBe(document.querySelector("aside[data-area=details]"));
    expect(focusNextArea(false)?.dataset.area).toBe("navigation");
    expect(active()?.id).toBe("n2"); // the link last focused there, not the first
    expect(focusNextArea(true)?.dataset.area).toBe("details");
    expect(focusNextArea(true)?.dataset.area).toBe("main");
    expect(active()?.id).toBe("term"); // the terminal gets its keys again
  });

  it("starts from the first or last area when focus is outside them, skipping hidden ones", () => {
    document.getElementById("title")!.focus();
    expect(focusNextArea(false)?.dataset.area).toBe("navigation");
    expect(active()?.id).toBe("n1");
    document.getElementById("title")!.focus();
    expect(focusNextArea(true)?.dataset.area).toBe("details");
  });

  it("keeps F6, Shift+F6 and Ctrl+Shift+P for the window, and nothing else", () => {
    const k = (key: string, mods: { ctrlKey?: boolean; shiftKey?: boolean; altKey?: boolean; metaKey?: boolean } = {}) =>
      windowKeyAction({ key, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });
    expect(k("F6")).toBe("next-area");
    expect(k("F6", { shiftKey: true })).toBe("previous-area");
    expect(k("P", { ctrlKey: true, shiftKey: true })).toBe("palette");
    for (const other of [k("p", { ctrlKey: true }), k("k", { ctrlKey: true }), k("F6", { ctrlKey: true }), k("F6", { altKey: true }), k("Tab"), k("Escape")]) {
      expect(other).toBeNull();
    }
  });
});
