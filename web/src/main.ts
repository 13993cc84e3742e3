import "./style.css";
import { h } from "./dom";
import { currentLabel, hostAvailable } from "./ipc";
import { readPageParams } from "./page";
import { createTitleBar } from "./titlebar";
import { createWindowsPanel } from "./windows-panel";

const params = readPageParams(window.location.search);
const root = document.getElementById("root")!;
const errors = h("p", { class: "status error", role: "alert" });
const showError = (text: string) => {
  errors.textContent = text;
};

const titleBar = createTitleBar("Tessaryn", showError);
const windows = createWindowsPanel((title) => titleBar.setTitle(title));

const details = h(
  "dl",
  {},
  h("dt", {}, "Label"),
  h("dd", { "data-field": "label" }, currentLabel()),
  params.route !== null && h("dt", {}, "Route"),
  params.route !== null && h("dd", { "data-field": "route" }, params.route),
);
const about = h(
  "section",
  { class: "panel about" },
  h("h2", {}, params.secondary ? "Secondary window" : "Main window"),
  details,
  !hostAvailable() &&
    h("p", { class: "status error" }, "Not running inside Tessaryn Desktop: window commands are unavailable."),
  errors,
);

const main = h("main", { class: "content" }, about, windows.element);
root.replaceChildren(titleBar.element, main);
document.documentElement.dataset.window = params.secondary ? "secondary" : "main";

void windows.refresh();

// The event log is its own chunk, fetched after the first paint.
import("./event-log")
  .then(({ createEventLog }) => main.append(createEventLog()))
  .catch((e) => showError(`The event log could not load: ${String(e)}`));
