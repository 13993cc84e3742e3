// The frameless window's own title bar: dragging moves the window, a double click
// toggles maximisation, and the three controls a native frame would have.
import { h } from "./dom";
import { errorText, invoke } from "./ipc";

export interface TitleBar {
  element: HTMLElement;
  setTitle(text: string): void;
}

export function createTitleBar(initialTitle: string, onError: (text: string) => void): TitleBar {
  const title = h("span", { class: "titlebar-title" }, initialTitle);
  const button = (cls: string, label: string, glyph: string, cmd: string) => {
    const b = h(
      "button",
      { class: `titlebar-button ${cls}`, type: "button", title: label, "aria-label": label },
      glyph,
    );
    b.addEventListener("click", () => {
      invoke(cmd).catch((e) => onError(errorText(e)));
    });
    return b;
  };
  const controls = h(
    "div",
    { class: "titlebar-controls" },
    button("minimize", "Minimise", "\u2013", "host_window_minimize"),
    button("maximize", "Maximise", "\u25a1", "host_window_toggle_maximize"),
    button("close", "Close", "\u2715", "host_window_close"),
  );
  const bar = h("header", { class: "titlebar" }, title, controls);

  const interactive = (target: EventTarget | null) =>
    target instanceof Element && target.closest("button, input, a, select, textarea") !== null;

  bar.addEventListener("mousedown", (e) => {
    // The second press of a double click must not start a drag: it would swallow the
    // dblclick that toggles maximisation.
    if (e.button !== 0 || e.detail > 1 || interactive(e.target)) return;
    e.preventDefault();
    invoke("host_window_start_dragging").catch((err) => onError(errorText(err)));
  });
  bar.addEventListener("dblclick", (e) => {
    if (interactive(e.target)) return;
    invoke("host_window_toggle_maximize").catch((err) => onError(errorText(err)));
  });

  return {
    element: bar,
    setTitle(text: string) {
      title.textContent = text;
    },
  };
}
