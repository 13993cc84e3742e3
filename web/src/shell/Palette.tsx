// The command palette (Ctrl+K, Ctrl+Shift+P from anywhere): every palette command available
// now, fuzzy-matched on its title as the user types (the matched characters highlighted),
// the recently run ones first, each with its section, description and shortcut; Enter runs
// the highlighted one.
import { useMemo, useState } from "preact/hooks";
import { type Command, commands, executeCommand, paletteCommands } from "../bus/registry";
import { errorText } from "../host/ipc";
import { KEYS, getJson, setJson } from "../store/keys";
import { Highlight, Picker, fuzzyMatch } from "../ui";
import { panels, setPanel } from "./panels";
import { toast } from "./toast";

export interface PaletteRow {
  command: Command;
  // Positions of the matched characters in the title.
  positions: number[];
  score: number;
}

const RECENT_MAX = 8;
// A recent command ranks above a better spelled match by this much at most.
const RECENT_BONUS = 10;

export function recentCommandIds(): string[] {
  const stored = getJson<unknown>(KEYS.paletteRecent, []);
  return Array.isArray(stored) ? stored.filter((x): x is string => typeof x === "string").slice(0, RECENT_MAX) : [];
}

export function rememberCommand(id: string): void {
  setJson(KEYS.paletteRecent, [id, ...recentCommandIds().filter((x) => x !== id)].slice(0, RECENT_MAX));
}

// The palette's rows for a query: without one, the recent commands (most recent first) and
// then the rest in registration order; with one, the commands whose title (else section,
// description or id) holds the query's characters in order, best first, recent ones
// raised.
export function matchCommands(list: readonly Command[], query: string, recent: readonly string[] = []): PaletteRow[] {
  const rank = new Map(recent.map((id, i) => [id, i]));
  const rows: PaletteRow[] = [];
  for (const command of paletteCommands(list)) {
    const r = rank.get(command.id);
    const recentBonus = r === undefined ? 0 : RECENT_BONUS * (1 - r / (RECENT_MAX + 1));
    if (!query.trim()) {
      rows.push({ command, positions: [], score: recentBonus });
      continue;
    }
    const onTitle = fuzzyMatch(query, command.title);
    if (onTitle) {
      rows.push({ command, positions: onTitle.positions, score: onTitle.score + recentBonus });
      continue;
    }
    // Found only through the other words: listed below every title match.
    const other = fuzzyMatch(query, `${command.section ?? ""} ${command.description} ${command.id}`);
    if (other) rows.push({ command, positions: [], score: other.score / 4 - 1000 + recentBonus });
  }
  // A stable sort keeps registration order among equals.
  return rows.sort((a, b) => b.score - a.score);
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
  const list = useMemo(() => matchCommands(commands.value, query, recentCommandIds()), [commands.value, query]);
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
      itemKey={(row) => row.command.id}
      itemProps={(row) => ({ "data-action": row.command.id })}
      renderItem={({ command: c, positions }) => (
        <>
          <span class="palette-title">
            <Highlight text={c.title} positions={positions} />
          </span>
          <span class="palette-meta">
            {c.section ? <span class="palette-section">{c.section}</span> : null}
            {c.shortcut ? <kbd aria-label={`Shortcut ${c.shortcut}`}>{c.shortcut}</kbd> : null}
          </span>
          <span class="palette-desc">{c.description}</span>
        </>
      )}
      onChoose={({ command }) => {
        rememberCommand(command.id);
        void runCommand(command);
      }}
      onClose={close}
      empty="No matching action"
    />
  );
}
