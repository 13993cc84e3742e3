import { useEffect } from "preact/hooks";
import { errorText, invoke } from "../../host/ipc";
import { busInfo, busInfoError, refreshBusInfo, setUiControl } from "../../shell/bus-info";
import { toast } from "../../shell/toast";
import { ErrorState, SecretField, Switch } from "../../ui";

async function copy(text: string) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    await invoke("host_clipboard_write_text", { text });
  }
}

export default function UiControlSection() {
  useEffect(() => void refreshBusInfo(), []);
  const info = busInfo.value;
  if (!info) {
    return busInfoError.value ? (
      <ErrorState title="The command bus could not be read" error={busInfoError.value} onRetry={() => void refreshBusInfo()} />
    ) : null;
  }
  return (
    <>
      <Switch
        name="ui-control"
        label="Allow UI control"
        checked={info.ui_control_enabled}
        onChange={(on) =>
          setUiControl(on).then(
            () => toast.success(on ? "UI control is on" : "UI control is off"),
            (e: unknown) => toast.error(errorText(e), { command: "command_bus_set_enabled", args: { enabled: on } }),
          )
        }
      />
      <dl class="settings-grid">
        <dt>Address</dt>
        <dd class="mono" data-field="bus-url">
          {info.url}
        </dd>
        <dt>Port</dt>
        <dd class="mono" data-field="bus-port">
          {info.port}
        </dd>
      </dl>
      <SecretField
        label="Token"
        value={info.token}
        onCopy={(v) =>
          copy(v).then(
            () => toast.success("Token copied"),
            (e: unknown) => toast.error(errorText(e), { command: "host_clipboard_write_text" }),
          )
        }
      />
    </>
  );
}
