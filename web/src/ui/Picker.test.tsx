import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it, vi } from "vitest";
import { Picker } from "./Picker";

function mount(overrides: Partial<Parameters<typeof Picker<string>>[0]> = {}) {
  const root = document.createElement("div");
  const before = document.createElement("button");
  document.body.append(before, root);
  before.focus();
  const calls = { chosen: [] as string[], closed: 0 };
  const props = {
    name: "test",
    label: "Test",
    inputLabel: "Search",
    placeholder: "",
    query: "",
    onQuery: () => {},
    items: ["alpha", "beta", "gamma"],
    itemKey: (s: string) => s,
    renderItem: (s: string) => s,
    onChoose: (s: string) => calls.chosen.push(s),
    onClose: () => calls.closed++,
    ...overrides,
  };
  act(() => render(<Picker {...props} />, root));
  const input = root.querySelector("input")!;
  const key = (k: string) => act(() => void input.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true })));
  const selected = () => root.querySelector("[aria-selected=true]")?.textContent;
  const unmount = () => act(() => render(null, root));
  return { root, input, key, selected, calls, before, unmount };
}

describe("Picker", () => {
  it("moves with the arrows within the list, chooses with Enter and closes first", () => {
    const p = mount();
    expect(document.activeElement).toBe(p.input);
    expect(p.selected()).toBe("alpha");
    p.key("ArrowUp");
    expect(p.selected()).toBe("alpha");
    p.key("ArrowDown");
    p.key("ArrowDown");
    p.key("ArrowDown");
    expect(p.selected()).toBe("gamma");
    expect(p.input.getAttribute("aria-activedescendant")).toBe("test-option-2");
    p.key("Enter");
    expect(p.calls).toEqual({ chosen: ["gamma"], closed: 1 });
    p.unmount();
    expect(document.activeElement).toBe(p.before);
  });

  it("lets the caller take Enter while results are pending, and closes on Escape without choosing", () => {
    const pending = vi.fn(() => true);
    const p = mount({ onEnterPending: pending });
    p.key("Enter");
    expect(pending).toHaveBeenCalledOnce();
    p.key("Escape");
    expect(p.calls).toEqual({ chosen: [], closed: 1 });
  });

  it("says so when nothing matches, and chooses nothing on Enter", () => {
    const p = mount({ items: [], empty: "Nothing" });
    expect(p.root.querySelector(".picker-empty")?.textContent).toBe("Nothing");
    p.key("Enter");
    expect(p.calls.chosen).toEqual([]);
  });
});
