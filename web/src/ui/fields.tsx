import type { ComponentChildren, JSX } from "preact";
import { useId } from "preact/hooks";

interface FieldShellProps {
  id: string;
  label: string;
  required?: boolean;
  error?: string | null;
  hint?: string;
  children: ComponentChildren;
}

function FieldShell({ id, label, required, error, hint, children }: FieldShellProps) {
  return (
    <div class="field">
      <label for={id}>
        {label}
        {required ? <span class="required"> *</span> : null}
      </label>
      {children}
      {error ? (
        <span class="field-error" id={`${id}-error`} role="alert">
          {error}
        </span>
      ) : hint ? (
        <span class="field-hint" id={`${id}-hint`}>
          {hint}
        </span>
      ) : null}
    </div>
  );
}

export interface TextFieldProps extends Omit<JSX.HTMLAttributes<HTMLInputElement>, "onInput" | "value"> {
  label: string;
  value: string;
  onValue?: (value: string) => void;
  error?: string | null;
  hint?: string;
  required?: boolean;
  multiline?: boolean;
  type?: string;
  name?: string;
  placeholder?: string;
  disabled?: boolean;
  readOnly?: boolean;
  step?: string;
}

export function TextField({ label, value, onValue, error, hint, required, multiline, id, ...rest }: TextFieldProps) {
  const auto = useId();
  const fid = typeof id === "string" ? id : auto;
  const describedBy = error ? `${fid}-error` : hint ? `${fid}-hint` : undefined;
  return (
    <FieldShell id={fid} label={label} required={required} error={error} hint={hint}>
      {multiline ? (
        <textarea
          id={fid}
          class="input"
          value={value}
          name={rest.name}
          placeholder={rest.placeholder}
          disabled={rest.disabled}
          aria-invalid={error ? "true" : undefined}
          aria-describedby={describedBy}
          aria-required={required ? "true" : undefined}
          onInput={(e) => onValue?.((e.currentTarget as HTMLTextAreaElement).value)}
        />
      ) : (
        <input
          id={fid}
          class="input"
          value={value}
          aria-invalid={error ? "true" : undefined}
          aria-describedby={describedBy}
          aria-required={required ? "true" : undefined}
          onInput={(e) => onValue?.(e.currentTarget.value)}
          {...rest}
        />
      )}
    </FieldShell>
  );
}

export interface SelectProps {
  label: string;
  value: string;
  options: readonly { value: string; label: string }[];
  onValue?: (value: string) => void;
  error?: string | null;
  required?: boolean;
  name?: string;
  id?: string;
  hideLabel?: boolean;
}

export function Select({ label, value, options, onValue, error, required, name, id, hideLabel }: SelectProps) {
  const auto = useId();
  const fid = id ?? auto;
  const select = (
    <select
      id={fid}
      class="select"
      name={name}
      value={value}
      aria-label={hideLabel ? label : undefined}
      aria-invalid={error ? "true" : undefined}
      onChange={(e) => onValue?.(e.currentTarget.value)}
    >
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
  if (hideLabel) return select;
  return (
    <FieldShell id={fid} label={label} required={required} error={error}>
      {select}
    </FieldShell>
  );
}

export interface SwitchProps {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  name?: string;
}

export function Switch({ label, checked, onChange, disabled, name }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      class="switch"
      name={name}
      aria-checked={checked ? "true" : "false"}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span class="switch-track" aria-hidden="true">
        <span class="switch-thumb" />
      </span>
      <span>{label}</span>
    </button>
  );
}
