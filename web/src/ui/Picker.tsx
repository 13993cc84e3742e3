// A picker: a search field above a list of choices, in a dialog over the window. The
// command palette and the vault's quick open are pickers. It owns the highlighted row, the
// keys (arrows, Enter, Escape), focus (the field on open, back where it was on close) and
// the combobox and listbox roles; the caller owns the query, the items and how a row looks.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { returnFocus } from "./focus";
import { highlightParts } from "./fuzzy";

// A text with the characters a fuzzy match found marked.
export function Highlight({ text, positions }: { text: string; positions: readonly number[] }) {
  if (positions.length === 0) return <>{text}</>;
  return (
    <>
      {highlightParts(text, positions).map((part, i) => (part.match ? <mark key={i} class="picker-mark">{part.text}</mark> : part.text))}
    </>
  );
}

export interface PickerProps<T> {
  // Class prefix of this picker ("palette" gives .palette, .palette-input, .palette-list).
  name: string;
  label: string;
  inputLabel: string;
  placeholder: string;
  query: string;
  onQuery: (query: string) => void;
  items: readonly T[];
  itemKey: (item: T) => string;
  renderItem: (item: T) => ComponentChildren;
  itemProps?: (item: T) => Record<string, string>;
  // `modified` is true for Ctrl+Enter or Ctrl+click (quick open: a new tab).
  onChoose: (item: T, modified: boolean) => void;
  onClose: () => void;
  // Enter with results still coming: answers true when it took the key (to wait for them).
  onEnterPending?: (modified: boolean) => boolean;
  // Lines between the field and the list (the search mode, an error).
  notes?: ComponentChildren;
  // Shown instead of the list while it is empty, when given.
  empty?: ComponentChildren;
}

export function Picker<T>(p: PickerProps<T>) {
  const [index, setIndex] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const opener = useRef<Element | null>(document.activeElement);

  useEffect(() => {
    input.current?.focus();
    const back = opener.current;
    return () => returnFocus(back);
  }, []);
  useEffect(() => setIndex(0), [p.items]);

  const listId = `${p.name}-list`;
  const optionId = (i: number) => `${p.name}-option-${i}`;
  const current = p.items[index];
  const choose = (item: T | undefined, modified = false) => {
    if (item === undefined) return;
    p.onClose();
    p.onChoose(item, modified);
  };
  return (
    <div class={`overlay ${p.name}-overlay`} onMouseDown={(e) => e.target === e.currentTarget && p.onClose()}>
      <div class={`picker ${p.name}`} role="dialog" aria-modal="true" aria-label={p.label}>
        <input
          ref={input}
          class={`picker-input ${p.name}-input`}
          role="combobox"
          aria-expanded="true"
          aria-controls={listId}
          aria-activedescendant={current === undefined ? undefined : optionId(index)}
          aria-label={p.inputLabel}
          placeholder={p.placeholder}
          value={p.query}
          onInput={(e) => p.onQuery(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown") setIndex(Math.max(0, Math.min(p.items.length - 1, index + 1)));
            else if (e.key === "ArrowUp") setIndex(Math.max(0, index - 1));
            else if (e.key === "Enter") {
              if (!p.onEnterPending?.(e.ctrlKey)) choose(current, e.ctrlKey);
            } else if (e.key === "Escape") p.onClose();
            else return;
            e.preventDefault();
            e.stopPropagation();
          }}
        />
        {p.notes}
        <ul class={`picker-list ${listId}`} id={listId} role="listbox" aria-label={`${p.label} results`}>
          {p.items.length === 0 && p.empty ? <li class="picker-empty">{p.empty}</li> : null}
          {p.items.map((item, i) => (
            <li
              key={p.itemKey(item)}
              id={optionId(i)}
              role="option"
              aria-selected={i === index ? "true" : "false"}
              class={`picker-item ${p.name}-item`}
              {...p.itemProps?.(item)}
              onMouseMove={() => i !== index && setIndex(i)}
              // The field keeps the focus; the row is chosen on release.
              onMouseDown={(e) => e.preventDefault()}
              onClick={(e) => choose(item, e.ctrlKey)}
            >
              {p.renderItem(item)}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
