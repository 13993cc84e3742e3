import { Download } from "lucide-preact";

import { registerScreen } from "../../shell/screens";
import { registerSettingsSection } from "../../shell/settings";

registerScreen({
  id: "install",
  route: "/install",
  title: "Install",
  icon: Download,
  order: 60,
  load: () => import("./index"),
});

registerSettingsSection({
  id: "install-sources",
  title: "Install sources",
  description: "Where the install page gets the Tessaryn CLI and agent runtime from (uv tool sources).",
  order: 70,
  load: () => import("./SourcesSection"),
});
