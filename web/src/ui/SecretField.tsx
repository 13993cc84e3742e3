import { Copy, Eye, EyeOff } from "lucide-preact";
import { useId, useState } from "preact/hooks";
import { IconButton } from "./Button";

// A secret shown masked, with Copy and an explicit Show that re-masks when the field
// leaves the screen.
export function SecretField({ label, value, onCopy }: { label: string; value: string; onCopy: (value: string) => void }) {
  const [shown, setShown] = useState(false);
  const id = useId();
  const masked = value ? "\u2022".repeat(Math.min(32, value.length)) : "";
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <div class="secret">
        <input id={id} class="input" readOnly value={shown ? value : masked} data-secret={shown ? "shown" : "masked"} />
        <IconButton label={shown ? "Hide" : "Show"} onClick={() => setShown(!shown)} disabled={!value}>
          {shown ? <EyeOff size={16} /> : <Eye size={16} />}
        </IconButton>
        <IconButton label={`Copy ${label.toLowerCase()}`} onClick={() => onCopy(value)} disabled={!value}>
          <Copy size={16} />
        </IconButton>
      </div>
    </div>
  );
}
