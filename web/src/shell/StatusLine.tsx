import { windowLabel } from "../host/ipc";
import { busInfo, busInfoError } from "./bus-info";

export function StatusLine() {
  const info = busInfo.value;
  return (
    <footer class="statusline" role="contentinfo">
      <span data-status="bus">
        {info ? (
          <>
            Command bus <span class="mono">{info.url.replace(/^http:\/\//, "")}</span>
          </>
        ) : (
          (busInfoError.value ?? "Command bus: …")
        )}
      </span>
      <span class={`status-flag ${info?.ui_control_enabled ? "on" : ""}`} data-status="ui-control">
        UI control {info?.ui_control_enabled ? "on" : "off"}
      </span>
      <span class="spacer" />
      <span class="secondary" data-status="window">
        {windowLabel()}
      </span>
    </footer>
  );
}
