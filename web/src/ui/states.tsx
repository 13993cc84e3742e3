import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { Button } from "./Button";

// Appears only after 150 ms, so quick loads never flash a spinner.
export function Spinner({ label = "Loading", delayMs = 150 }: { label?: string; delayMs?: number }) {
  const [shown, setShown] = useState(delayMs <= 0);
  useEffect(() => {
    if (shown) return;
    const t = setTimeout(() => setShown(true), delayMs);
    return () => clearTimeout(t);
  }, [delayMs, shown]);
  if (!shown) return null;
  return (
    <div class="state-box" role="status" aria-live="polite">
      <div class="spinner" aria-hidden="true" />
      <span>{label}</span>
    </div>
  );
}

export function EmptyState({ title, children, action }: { title: string; children?: ComponentChildren; action?: ComponentChildren }) {
  return (
    <div class="state-box">
      <div class="state-title">{title}</div>
      {children ? <div>{children}</div> : null}
      {action}
    </div>
  );
}

export function ErrorState({ title = "Something went wrong", error, hint, onRetry }: { title?: string; error: string; hint?: string; onRetry?: () => void }) {
  return (
    <div class="state-box error" role="alert">
      <div class="state-title">{title}</div>
      <div class="mono">{error}</div>
      {hint ? <div>{hint}</div> : null}
      {onRetry ? (
        <Button variant="primary" onClick={onRetry}>
          Retry
        </Button>
      ) : null}
    </div>
  );
}
