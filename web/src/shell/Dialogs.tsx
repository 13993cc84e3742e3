// Renders the in-page dialogs of dialogs.ts; focus moves into the dialog and returns to
// where it was when the dialog closes.
import { useEffect, useRef, useState } from "preact/hooks";
import { Button, returnFocus } from "../ui";
import { type OpenDialog, dialogs } from "./dialogs";

function DialogView({ d }: { d: OpenDialog }) {
  const box = useRef<HTMLDivElement>(null);
  const [value, setValue] = useState(d.kind === "prompt" ? (d.value ?? "") : "");
  useEffect(() => {
    const previous = document.activeElement;
    const first = box.current?.querySelector<HTMLElement>(d.kind === "prompt" ? "input" : d.destructive || d.focusCancel ? "[data-cancel]" : "[data-confirm]");
    first?.focus();
    return () => returnFocus(previous);
  }, []);
  const cancel = () => (d.kind === "confirm" ? d.resolve(false) : d.resolve(null));
  const accept = () => (d.kind === "confirm" ? d.resolve(true) : d.resolve(value));
  const titleId = `dialog-title-${d.id}`;
  return (
    <div class="overlay dialog-overlay">
      <div
        class="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        ref={box}
        data-dialog={d.kind}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            cancel();
            e.preventDefault();
            e.stopPropagation();
          } else if (e.key === "Tab") {
            // Keep focus inside the dialog.
            const items = [...(box.current?.querySelectorAll<HTMLElement>("button, input") ?? [])];
            const i = items.indexOf(document.activeElement as HTMLElement);
            const next = items[(i + (e.shiftKey ? -1 : 1) + items.length) % items.length];
            next?.focus();
            e.preventDefault();
          }
        }}
      >
        <h2 id={titleId}>{d.title}</h2>
        {d.kind === "confirm" && d.body ? <p>{d.body}</p> : null}
        {d.kind === "confirm" && d.detail ? <p class="dialog-detail mono">{d.detail}</p> : null}
        {d.kind === "prompt" ? (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              accept();
            }}
          >
            <label class="field">
              <span class="field-label">{d.label}</span>
              <input class="input" value={value} onInput={(e) => setValue(e.currentTarget.value)} />
            </label>
          </form>
        ) : null}
        <div class="dialog-actions">
          <Button data-cancel onClick={cancel}>
            Cancel
          </Button>
          <Button data-confirm variant={d.kind === "confirm" && d.destructive ? "destructive" : "primary"} onClick={accept}>
            {d.confirmLabel}
          </Button>
        </div>
      </div>
    </div>
  );
}

export function Dialogs() {
  return (
    <>
      {dialogs.value.map((d) => (
        <DialogView key={d.id} d={d} />
      ))}
    </>
  );
}
