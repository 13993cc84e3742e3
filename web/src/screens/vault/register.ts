// Registers the vault screen, its palette actions, its interface commands, its state key
// and its close guard. The tree, the editor and the previews load with the screen.
import { NotebookText } from "lucide-preact";

import { registerStateContributor } from "../../bus/registry";
import { registerAction } from "../../shell/actions";
import { registerCloseGuard } from "../../shell/close-guard";
import { navigate } from "../../shell/navigation";
import { registerScreen } from "../../shell/screens";
import { chooseVaultFolder, registerVaultCommands } from "./commands";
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

registerAction({
  id: "vault.open_folder",
  title: "Open vault folder",
  description: "Choose a folder to work in as the vault",
  section: "Vault",
  run: async () => {
    if (await chooseVaultFolder()) navigate("/vault");
  },
});

registerAction({
  id: "vault.quick_open",
  title: "Quick open",
  description: "Find a file of the vault by name; start with ? to search contents",
  shortcut: "Ctrl+P",
  section: "Vault",
  available: () => activeVault.value !== null,
  run: () => {
    navigate("/vault");
    quickOpenVisible.value = true;
  },
});

registerAction({
  id: "vault.search_contents",
  title: "Search in vault",
  description: "Search the text of every file in the vault",
  shortcut: "Ctrl+Shift+F",
  section: "Vault",
  available: () => activeVault.value !== null,
  run: () => {
    navigate("/vault");
    searchPanelVisible.value = true;
  },
});

registerAction({
  id: "vault.save",
  title: "Save note",
  shortcut: "Ctrl+S",
  section: "Vault",
  available: () => openFile.value !== null,
  run: async () => {
    await currentEditor()?.save();
  },
});
