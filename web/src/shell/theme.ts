// Light, dark or the system's choice, stored per installation and applied to every window.
import { signal } from "@preact/signals";
import { KEYS, getString, onKeyChange, setString } from "../store/keys";

export type ThemeChoice = "system" | "light" | "dark";

function read(): ThemeChoice {
  const v = getString(KEYS.theme);
  return v === "light" || v === "dark" ? v : "system";
}

export const theme = signal<ThemeChoice>(read());

function apply(choice: ThemeChoice) {
  const root = document.documentElement;
  if (choice === "system") delete root.dataset.theme;
  else root.dataset.theme = choice;
}

export function setTheme(choice: ThemeChoice): void {
  setString(KEYS.theme, choice === "system" ? null : choice);
}

export function startTheme(): void {
  apply(theme.value);
  onKeyChange((key) => {
    if (key !== KEYS.theme) return;
    theme.value = read();
    apply(theme.value);
  });
}
