// Entry: the bridge, the interface command bus, the registered screens and the shell.
import { z } from "zod";
// The page runs under a script-src without 'unsafe-eval': zod must not compile validators.
z.config({ jitless: true });

import { render } from "preact";
import "./ui/theme.css";
import "./shell/shell.css";
import { installBridge } from "./bridge";
import { installBusBridge } from "./bus/bridge-answerer";
import { registerExecuteCommand } from "./bus/registry";
import { windowLabel } from "./host/ipc";
import { App } from "./shell/App";
import { startBusInfo } from "./shell/bus-info";
import { installCloseGuard } from "./shell/close-guard";
import { registerScreenActions, registerShellCommands } from "./shell/commands";
import { startKeyboard } from "./shell/keyboard";
import { startNavigation } from "./shell/navigation";
import { readPageParams } from "./shell/page";
import { startTheme } from "./shell/theme";
import { windowTitle } from "./shell/TitleBar";
import { KEYS, getString, onKeyChange } from "./store/keys";
import "./screens/index";

const params = readPageParams(window.location.search);
document.documentElement.dataset.window = params.secondary ? "secondary" : "main";
document.documentElement.dataset.label = windowLabel();
const applyDensity = () => {
  document.documentElement.dataset.density = getString(KEYS.rowDensity) === "compact" ? "compact" : "regular";
};
applyDensity();
onKeyChange((key) => key === KEYS.rowDensity && applyDensity());

installBridge();
registerExecuteCommand();
registerShellCommands();
registerScreenActions();
installBusBridge();
installCloseGuard();
startNavigation(params.route);
startTheme();
startKeyboard();
startBusInfo();
document.addEventListener("tessaryn:window-title", (e) => {
  const title = (e as CustomEvent<{ title?: unknown }>).detail?.title;
  if (typeof title === "string") windowTitle.value = title.trim() || "Tessaryn";
});

render(<App />, document.getElementById("root")!);
