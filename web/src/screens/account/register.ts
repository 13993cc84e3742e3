// Settings sections for credentials, the agent gateway, the platform address and OS
// target, and the version. Each loads when Settings opens.
import { registerSettingsSection } from "../../shell/settings";

registerSettingsSection({
  id: "sign-in",
  title: "Sign-in tokens",
  description: "The platform tokens kept in the desktop's secret store.",
  order: 20,
  load: () => import("./TokensSection"),
});
registerSettingsSection({
  id: "gateway",
  title: "Agent gateway",
  description: "The key the local agent receives and the port the gateway listens on.",
  order: 30,
  load: () => import("./GatewaySection"),
});
registerSettingsSection({
  id: "platform",
  title: "Platform",
  description: "Where the agent reaches the Tessaryn platform, and the system you work against.",
  order: 40,
  load: () => import("./PlatformSection"),
});
registerSettingsSection({
  id: "about",
  title: "About",
  order: 90,
  load: () => import("./AboutSection"),
});
