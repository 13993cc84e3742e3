// The list of open windows, opening new ones and renaming this one.
import { h } from "./dom";
import { currentLabel, errorText, invoke } from "./ipc";

export interface WindowsPanel {
  element: HTMLElement;
  refresh(): Promise<void>;
}

export function createWindowsPanel(onTitleChanged: (title: string) => void): WindowsPanel {
  const self = currentLabel();
  const list = h("ul", { class: "window-list", "aria-live": "polite" });
  const status = h("p", { class: "status", role: "status" });
  const titleInput = h("input", {
    type: "text",
    name: "title",
    placeholder: "Window title",
    "aria-label": "Window title",
  });
  const routeInput = h("input", {
    type: "text",
    name: "route",
    placeholder: "Route, e.g. /records/42",
    "aria-label": "Route",
  });
  const newButton = h("button", { type: "submit", class: "primary", name: "new-window" }, "New window");
  const renameButton = h("button", { type: "button", name: "rename" }, "Rename this window");

  const show = (text: string, isError = false) => {
    status.textContent = text;
    status.classList.toggle("error", isError);
  };

  let refreshing: Promise<void> | null = null;
  const refresh = (): Promise<void> => {
    // Coalesce bursts (focus, timer and button together) into one round trip.
    refreshing ??= invoke<string[]>("window_list_labels")
      .then((labels) => {
        list.replaceChildren(
          ...labels.map((label) =>
            h(
              "li",
              { "data-label": label, class: label === self ? "current" : "" },
              label,
              label === self ? h("span", { class: "badge" }, "this window") : null,
            ),
          ),
        );
      })
      .catch((e) => show(errorText(e), true))
      .finally(() => {
        refreshing = null;
      });
    return refreshing;
  };

  const form = h("form", { class: "new-window" }, titleInput, routeInput, newButton, renameButton);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    const args: Record<string, unknown> = {};
    if (titleInput.value !== "") args.title = titleInput.value;
    if (routeInput.value !== "") args.uri = routeInput.value;
    newButton.disabled = true;
    invoke<string>("window_create", args)
      .then((label) => {
        show(`Opened ${label}`);
        return refresh();
      })
      .catch((err) => show(errorText(err), true))
      .finally(() => {
        newButton.disabled = false;
      });
  });
  renameButton.addEventListener("click", () => {
    const title = titleInput.value;
    invoke<boolean>("window_set_title", { label: self, title })
      .then((ok) => {
        if (ok) {
          onTitleChanged(title);
          show("Title changed");
        } else {
          show("This window is no longer open", true);
        }
      })
      .catch((err) => show(errorText(err), true));
  });

  window.addEventListener("focus", () => void refresh());
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") void refresh();
  });
  // Windows opened or closed elsewhere: a cheap poll while this one is visible.
  window.setInterval(() => {
    if (document.visibilityState === "visible") void refresh();
  }, 3000);

  const element = h("section", { class: "panel windows" }, h("h2", {}, "Windows"), list, form, status);
  return { element, refresh };
}
