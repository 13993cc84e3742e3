import type { ComponentChildren, JSX } from "preact";

type Variant = "default" | "primary" | "destructive" | "ghost";

export interface ButtonProps extends Omit<JSX.HTMLAttributes<HTMLButtonElement>, "size"> {
  variant?: Variant;
  small?: boolean;
  type?: "button" | "submit" | "reset";
  disabled?: boolean;
  children?: ComponentChildren;
}

export function Button({ variant = "default", small, type = "button", class: cls, children, ...rest }: ButtonProps) {
  const classes = ["btn", variant !== "default" ? variant : "", small ? "small" : "", typeof cls === "string" ? cls : ""]
    .filter(Boolean)
    .join(" ");
  return (
    <button type={type} class={classes} {...rest}>
      {children}
    </button>
  );
}

export interface IconButtonProps extends ButtonProps {
  // The accessible name, also shown as the tooltip (with the shortcut when there is one).
  label: string;
  shortcut?: string;
}

export function IconButton({ label, shortcut, class: cls, children, variant = "ghost", ...rest }: IconButtonProps) {
  const title = shortcut ? `${label} (${shortcut})` : label;
  return (
    <Button
      variant={variant}
      aria-label={label}
      title={title}
      class={`icon-btn ${rest.small ? "small" : ""} ${typeof cls === "string" ? cls : ""}`}
      {...rest}
    >
      {children}
    </Button>
  );
}
