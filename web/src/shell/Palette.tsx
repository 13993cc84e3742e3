// The command palette (Ctrl+K): every palette command available now, filtered as the user
// types, with its description and shortcut; Enter runs the highlighted one.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { type Command, commands, executeCommand, paletteCommands } from "../bus/registry";
import { errorText } from "../host/ipc";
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
  const open = panels.command_palette.value;
  const [query, setQuery] = useState("");
  const [index, setIndex] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const returnFocus = useRef<Element | null>(null);
  const list = useMemo(() => matchCommands(commands.value, query), [commands.value, query, open]);

  useEffect(() => {
    if (open) {
      returnFocus.current = document.activeElement;
      setQuery("");
      setIndex(0);
      setTimeout(() => input.current?.focus(), 0);
    } else if (returnFocus.current instanceof HTMLElement) {
      returnFocus.current.focus();
      returnFocus.current = null;
    }
  }, [open]);

  if (!open) return null;
  const close = () => setPanel("command_palette", false);
  const choose = (c: Command | undefined) => {
    if (!c) return;
    close();
    void runCommand(c);
  };
  const activeId = list[index] ? `palette-${list[index].id}` : undefined;
  return (
    <div class="overlay palette-overlay" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div class="palette" role="dialog" aria-modal="true" aria-label="Command palette">
        <input
          ref={input}
          class="palette-input"
          role="combobox"
          aria-expanded="true"
          aria-controls="palette-list"
          aria-activedescendant={activeId}
          aria-label="Search actions"
          placeholder="Type an action…"
          value={query}
          onInput={(e) => {
            setQuery(e.currentTarget.value);
            setIndex(0);
          }}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown") {
              setIndex(Math.min(list.length - 1, index + 1));
              e.preventDefault();
            } else if (e.key === "ArrowUp") {
              setIndex(Math.max(0, index - 1));
              e.preventDefault();
            } else if (e.key === "Enter") {
              choose(list[index]);
              e.preventDefault();
            } else if (e.key === "Escape") {
              close();
              e.preventDefault();
              e.stopPropagation();
            }
          }}
        />
        <ul class="palette-list" id="palette-list" role="listbox" aria-label="Actions">
          {list.length === 0 ? <li class="palette-empty">No matching action</li> : null}
          {list.map((a, i) => (
            <li
              key={a.id}
              id={`palette-${a.id}`}
              role="option"
              data-action={a.id}
              aria-selected={i === index ? "true" : "false"}
              class="palette-item"
              onMouseMove={() => i !== index && setIndex(i)}
              onClick={() => choose(a)}
            >
              <span class="palette-title">
                {a.section ? <span class="palette-section">{a.section}: </span> : null}
                {a.title}
              </span>
              {a.description ? <span class="palette-desc">{a.description}</span> : null}
              {a.shortcut ? <kbd>{a.shortcut}</kbd> : null}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
