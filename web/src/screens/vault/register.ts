// Registers the vault screen, its interface commands (palette and bus), its state key
// and its close guard. The tree, the editor and the previews load with the screen.
import { NotebookText } from "lucide-preact";
import { z } from "zod";

import { BusError, registerCommand, registerStateContributor } from "../../bus/registry";
import { registerCloseGuard } from "../../shell/close-guard";
import { currentRoute, navigate, routePath } from "../../shell/navigation";
import { registerScreen } from "../../shell/screens";
import { NO_VAULT, chooseVaultFolder, registerVaultCommands } from "./commands";
import {
  activeTab,
  activeVault,
  currentEditor,
  noteTabs,
  openFile,
  previewVisible,
  quickOpenVisible,
  searchPanelVisible,
  selectedPath,
  unsavedNotes,
  vaultActions,
  vaultSnapshot,
} from "./store";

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

registerCloseGuard(() => {
  const names = unsavedNotes();
  if (names.length === 0) return null;
  return `${names.length} unsaved note${names.length === 1 ? "" : "s"}: ${names.join(", ")}`;
});

// Tab keys act only while the vault is on screen with notes open.
const onVault = () => routePath(currentRoute.value) === "/vault";
const tabsShown = () => (!onVault() ? "The vault is not shown" : noteTabs.value.length === 0 ? "No note is open" : true);

const tabCommands: { id: string; title: string; shortcut: string; run: () => unknown; available?: () => true | string }[] = [
  { id: "vault:next_tab", title: "Next tab", shortcut: "Ctrl+Tab", run: () => currentEditor()?.cycleTab(1) },
  { id: "vault:previous_tab", title: "Previous tab", shortcut: "Ctrl+Shift+Tab", run: () => currentEditor()?.cycleTab(-1) },
  { id: "vault:close_tab", title: "Close tab", shortcut: "Ctrl+W", run: () => currentEditor()?.closeTab() },
  { id: "vault:back", title: "Back to the previous note", shortcut: "Alt+ArrowLeft", run: () => currentEditor()?.back() },
  { id: "vault:forward", title: "Forward to the next note", shortcut: "Alt+ArrowRight", run: () => currentEditor()?.forward() },
];
for (const c of tabCommands) {
  registerCommand({
    id: c.id,
    title: c.title,
    description: `${c.title}, among the notes open in this window`,
    tier: 1,
    shortcut: c.shortcut,
    section: "Vault",
    available: tabsShown,
    handler: async () => {
      await c.run();
    },
  });
}

registerCommand({
  id: "vault:move_to",
  title: "Move to…",
  description: "Move the file or folder selected in the tree to another folder of the vault",
  tier: 2,
  section: "Vault",
  available: () => (!onVault() ? "The vault is not shown" : selectedPath.value && vaultActions.value ? true : "Nothing is selected in the tree"),
  handler: async () => {
    await vaultActions.value?.moveSelected();
  },
});

registerCommand({
  id: "editor:toggle_preview",
  title: "Toggle Markdown preview",
  description: "Show or hide the preview beside a Markdown note; `visible` sets it instead of toggling.",
  tier: 1,
  section: "Vault",
  catalog: true,
  payload: z.object({ visible: z.boolean().optional() }),
  examples: [{}, { visible: false }],
  handler: ({ visible }) => {
    previewVisible.value = visible ?? !previewVisible.value;
    return { visible: previewVisible.value, active_tab: activeTab.value };
  },
});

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

// The tree's actions, once the vault screen has mounted them (after a navigation).
async function mountedVaultActions(timeoutMs: number) {
  navigate("/vault");
  const until = Date.now() + Math.max(500, Math.min(5000, timeoutMs - 500));
  while (!vaultActions.value && Date.now() < until) await new Promise((resolve) => requestAnimationFrame(resolve));
  const actions = vaultActions.value;
  if (!actions) throw new BusError(503, "The vault screen did not open in time");
  return actions;
}

const needSelection = (): true | string => {
  if (!activeVault.value) return NO_VAULT;
  return (vaultActions.value !== null && selectedPath.value !== null) || "No file or folder is selected in the vault";
};

registerCommand({
  id: "vault:new_note",
  title: "New note",
  description: "Create a note in the selected folder of the vault (asks for its name)",
  tier: 2,
  section: "Vault",
  available: () => activeVault.value !== null || NO_VAULT,
  payload: z.object({}),
  handler: async (_payload, ctx) => {
    await (await mountedVaultActions(ctx.timeoutMs)).newNote();
  },
});

registerCommand({
  id: "vault:rename",
  title: "Rename file",
  description: "Rename the file or folder selected in the vault's tree (asks for the new name)",
  tier: 2,
  section: "Vault",
  available: needSelection,
  payload: z.object({}),
  handler: async (_payload, ctx) => {
    const path = selectedPath.value;
    if (path) await (await mountedVaultActions(ctx.timeoutMs)).rename(path);
  },
});

registerCommand({
  id: "vault:delete",
  title: "Delete file",
  description: "Move the file or folder selected in the vault's tree to the trash (Undo restores it; where there is no trash, asks before deleting for good)",
  tier: 2,
  section: "Vault",
  available: needSelection,
  payload: z.object({}),
  handler: async (_payload, ctx) => {
    const path = selectedPath.value;
    if (path) await (await mountedVaultActions(ctx.timeoutMs)).remove(path);
  },
});
