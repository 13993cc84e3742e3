// The local agent runtime's orchestration, as the screens use it: the agent chat runs
// turns through it, the install page and Settings share its names and helpers.
export { syncUrl } from "./compose";
export { RuntimeStartError } from "./ensure";
export { gatewayPort, prepareRun, type PreparedRun, refreshGatewayPort, type RunChat, runRequest } from "./local";
export { DEFAULT_MODEL } from "./names";
export { shellQuote } from "./scripts";
