import { CircleAlert, CircleCheck, Info, X } from "lucide-preact";
import { invoke } from "../host/ipc";
import { Button, IconButton } from "../ui";
import { useState } from "preact/hooks";
import { detailsText, dismissAllErrors, dismissToast, toast, toastStack, toasts, type Toast } from "./toast";

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    await invoke("host_clipboard_write_text", { text });
  }
}

function ToastView({ t }: { t: Toast }) {
  const Icon = t.kind === "error" ? CircleAlert : t.kind === "success" ? CircleCheck : Info;
  return (
    <div class={`toast ${t.kind}`} role={t.kind === "error" ? "alert" : "status"} data-toast={t.kind}>
      <Icon size={16} aria-hidden="true" class="toast-icon" />
      <div class="toast-text">{t.text}</div>
      {t.action ? (
        <Button
          small
          variant="ghost"
          onClick={() => {
            dismissToast(t.id);
            t.action!.run();
          }}
        >
          {t.action.label}
        </Button>
      ) : null}
      {t.kind === "error" ? (
        <Button
          small
          variant="ghost"
          onClick={() =>
            copyText(detailsText(t)).then(
              () => toast.success("Details copied"),
              () => toast.info("The clipboard is not available"),
            )
          }
        >
          Copy details
        </Button>
      ) : null}
      <IconButton label="Dismiss" small onClick={() => dismissToast(t.id)}>
        <X size={14} />
      </IconButton>
    </div>
  );
}

export function Toasts() {
  const [expanded, setExpanded] = useState(false);
  const { shown, collapsed } = toastStack(toasts.value, expanded ? Infinity : undefined);
  const older = toastStack(toasts.value).collapsed;
  return (
    <div class="toasts" aria-live="polite">
      {older > 0 ? (
        <div class="toast-more" data-toast="more">
          <Button small variant="ghost" aria-expanded={expanded ? "true" : "false"} onClick={() => setExpanded(!expanded)}>
            {expanded ? "Show fewer" : `${collapsed} more`}
          </Button>
          <Button
            small
            variant="ghost"
            onClick={() => {
              dismissAllErrors();
              setExpanded(false);
            }}
          >
            Dismiss all
          </Button>
        </div>
      ) : null}
      {shown.map((t) => (
        <ToastView key={t.id} t={t} />
      ))}
    </div>
  );
}
