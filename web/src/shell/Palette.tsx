// The command palette (Ctrl+K): every palette command available now, filtered as the user
// types, with its description and shortcut; Enter runs the highlighted one.
import { useMemo, useState } from "preact/hooks";
import { type Command, commands, executeCommand, paletteCommands } from "../bus/registry";
import { errorText } from "../host/ipc";
import { Picker } from "../ui";
import { panels, setPanel } from "./panels";
import { toast } from "./toast";

export function matchCommands(list: readonly Command[], query: string): Command[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  return paletteCommands(list).filter((c) => {
    const hay = `${c.title} ${c.description} ${c.section ?? ""} ${c.id}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

// Runs a command for the person at the keyboard: no time limit, failures shown as toasts.
export async function runCommand(c: Command): Promise<void> {
  try {
    await executeCommand(c.id, {}, { source: "palette", timeoutMs: Infinity });
  } catch (e) {
    toast.error(errorText(e), { command: c.id });
  }
}

export function Palette() {
  if (!panels.command_palette.value) return null;
  return <PaletteOpen />;
}

function PaletteOpen() {
  const [query, setQuery] = useState("");
  const list = useMemo(() => matchCommands(commands.value, query), [commands.value, query]);
  const close = () => setPanel("command_palette", false);
  return (
    <Picker
      name="palette"
      label="Command palette"
      inputLabel="Search actions"
      placeholder="Type an action…"
      query={query}
      onQuery={setQuery}
      items={list}
      itemKey={(c) => c.id}
      itemProps={(c) => ({ "data-action": c.id })}
      renderItem={(c) => (
        <>
          <span class="palette-title">
            {c.section ? <span class="palette-section">{c.section}: </span> : null}
            {c.title}
          </span>
          <span class="palette-desc">{c.description}</span>
          {c.shortcut ? <kbd>{c.shortcut}</kbd> : null}
        </>
      )}
      onChoose={(c) => void runCommand(c)}
      onClose={close}
      empty="No matching action"
    />
  );
}
