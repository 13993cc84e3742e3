// Registers the vault screen, its interface commands (palette and bus), its state key
// and its close guard. The tree, the editor and the previews load with the screen.
import { NotebookText } from "lucide-preact";

import { registerCommand, registerStateContributor } from "../../bus/registry";
import { registerCloseGuard } from "../../shell/close-guard";
import { navigate } from "../../shell/navigation";
import { registerScreen } from "../../shell/screens";
import { NO_VAULT, chooseVaultFolder, registerVaultCommands } from "./commands";
import { activeVault, currentEditor, openDirty, openFile, quickOpenVisible, searchPanelVisible, vaultSnapshot } from "./store";

registerScreen({
  id: "vault",
  route: "/vault",
  title: "Vault",
  icon: NotebookText,
  order: 20,
  load: () => import("./index"),
});

registerStateContributor("vault", vaultSnapshot);
registerVaultCommands();

registerCloseGuard(() => (openDirty.value ? "1 unsaved note" : null));

registerCommand({
  id: "vault:open_folder",
  title: "Open vault folder",
  description: "Choose a folder to work in as the vault",
  tier: 1,
  section: "Vault",
  handler: async () => {
    if (await chooseVaultFolder()) navigate("/vault");
  },
});

registerCommand({
  id: "vault:quick_open",
  title: "Quick open",
  description: "Find a file of the vault by name; start with ? to search contents",
  tier: 1,
  shortcut: "Ctrl+P",
  section: "Vault",
  available: () => activeVault.value !== null || NO_VAULT,
  handler: () => {
    navigate("/vault");
    quickOpenVisible.value = true;
  },
});

registerCommand({
  id: "vault:search_contents",
  title: "Search in vault",
  description: "Search the text of every file in the vault",
  tier: 1,
  shortcut: "Ctrl+Shift+F",
  section: "Vault",
  available: () => activeVault.value !== null || NO_VAULT,
  handler: () => {
    navigate("/vault");
    searchPanelVisible.value = true;
  },
});

registerCommand({
  id: "vault:save",
  title: "Save note",
  description: "Write the open note to its file",
  tier: 2,
  shortcut: "Ctrl+S",
  section: "Vault",
  available: () => openFile.value !== null || "No note is open",
  handler: async () => {
    await currentEditor()?.save();
  },
});
