import { Settings } from "lucide-preact";
import { registerScreen } from "../../shell/screens";
import { registerSettingsSection } from "../../shell/settings";

registerScreen({
  id: "settings",
  route: "/settings",
  title: "Settings",
  icon: Settings,
  order: 1000,
  load: () => import("./index"),
});

registerSettingsSection({
  id: "ui-control",
  title: "UI control",
  order: 10,
  description: "Let local tools that hold the command-bus token drive this interface.",
  load: () => import("./UiControlSection"),
});

registerSettingsSection({
  id: "appearance",
  title: "Appearance",
  order: 20,
  load: () => import("./AppearanceSection"),
});

registerSettingsSection({
  id: "updates",
  title: "Updates",
  order: 90,
  description: "Updates are signed; a package whose signature does not verify is refused.",
  load: () => import("./UpdatesSection"),
});
