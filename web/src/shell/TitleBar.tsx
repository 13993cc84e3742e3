// The frameless window's own title bar: dragging moves the window, a double click toggles
// maximisation, and the controls a native frame would have.
import { signal } from "@preact/signals";
import { Command, ExternalLink, Minus, PanelLeft, PanelRight, Square, X } from "lucide-preact";
import { errorText, invoke } from "../host/ipc";
import type { CommandName } from "../host/commands";
import { IconButton } from "../ui";
import { currentRoute, openInNewWindow } from "./navigation";
import { detailsChosen, panels, setPanel } from "./panels";
import { toast } from "./toast";

export const windowTitle = signal("Tessaryn");

function run(cmd: CommandName) {
  invoke(cmd as "host_window_minimize", {}).catch((e: unknown) => toast.error(errorText(e), { command: cmd }));
}

function interactive(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest("button, input, a, select, textarea, [role=button]") !== null;
}

export function TitleBar() {
  return (
    <header
      class="titlebar"
      onMouseDown={(e) => {
        // The second press of a double click must not start a drag: it would swallow the
        // dblclick that toggles maximisation.
        if (e.button !== 0 || e.detail > 1 || interactive(e.target)) return;
        e.preventDefault();
        invoke("host_window_start_dragging", {}).catch(() => {});
      }}
      onDblClick={(e) => {
        if (!interactive(e.target)) run("host_window_toggle_maximize");
      }}
    >
      <div class="titlebar-start">
        <IconButton
          label="Toggle navigation panel"
          shortcut="Ctrl+B"
          small
          aria-pressed={panels.left.value ? "true" : "false"}
          onClick={() => setPanel("left")}
        >
          <PanelLeft size={16} />
        </IconButton>
        <img class="titlebar-icon" src="./favicon.svg" alt="" width={16} height={16} />
        <span class="titlebar-title">{windowTitle.value}</span>
      </div>
      <button type="button" class="titlebar-search" onClick={() => setPanel("command_palette", true)}>
        <Command size={14} aria-hidden="true" />
        <span>Search actions</span>
        <kbd>Ctrl+K</kbd>
      </button>
      <div class="titlebar-end">
        <IconButton
          label="Open in new window"
          small
          onClick={() => {
            void openInNewWindow(currentRoute.value).then((label) => {
              if (!label) toast.error("The new window could not be opened", { command: "window_create", args: { uri: currentRoute.value } });
            });
          }}
        >
          <ExternalLink size={16} />
        </IconButton>
        {detailsChosen.value === null ? null : (
          <IconButton
            label="Toggle details panel"
            shortcut="Ctrl+Alt+B"
            small
            aria-pressed={detailsChosen.value ? "true" : "false"}
            onClick={() => setPanel("right")}
          >
            <PanelRight size={16} />
          </IconButton>
        )}
        <span class="titlebar-sep" aria-hidden="true" />
        <button type="button" class="titlebar-button minimize" title="Minimise" aria-label="Minimise" onClick={() => run("host_window_minimize")}>
          <Minus size={14} aria-hidden="true" />
        </button>
        <button type="button" class="titlebar-button maximize" title="Maximise" aria-label="Maximise" onClick={() => run("host_window_toggle_maximize")}>
          <Square size={12} aria-hidden="true" />
        </button>
        <button type="button" class="titlebar-button close" title="Close" aria-label="Close" onClick={() => run("host_window_close")}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
    </header>
  );
}
