// The terminal's colours follow the interface's theme variables; the sixteen ANSI colours
// are tuned for legibility on the light and the dark view background.
import type { ITheme } from "@xterm/xterm";

const LIGHT_ANSI = {
  black: "#1f1f1f",
  red: "#c01c28",
  green: "#26a269",
  yellow: "#a2734c",
  blue: "#12488b",
  magenta: "#a347ba",
  cyan: "#2a7b8c",
  white: "#d0cfcc",
  brightBlack: "#5e5c64",
  brightRed: "#e01b24",
  brightGreen: "#2ec27e",
  brightYellow: "#c88800",
  brightBlue: "#1a5fb4",
  brightMagenta: "#c061cb",
  brightCyan: "#33a0b3",
  brightWhite: "#ffffff",
};

const DARK_ANSI = {
  black: "#241f31",
  red: "#f66151",
  green: "#57e389",
  yellow: "#f8e45c",
  blue: "#62a0ea",
  magenta: "#dc8add",
  cyan: "#5bc8dc",
  white: "#deddda",
  brightBlack: "#77767b",
  brightRed: "#ff7b63",
  brightGreen: "#8ff0a4",
  brightYellow: "#f9f06b",
  brightBlue: "#99c1f1",
  brightMagenta: "#f5c2e7",
  brightCyan: "#93ddec",
  brightWhite: "#ffffff",
};

function cssVar(style: CSSStyleDeclaration, name: string, fallback: string): string {
  const v = style.getPropertyValue(name).trim();
  return v || fallback;
}

// Relative luminance of "#rrggbb" (anything else counts as light).
function isDark(color: string): boolean {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(color);
  if (!m) return false;
  const [r, g, b] = [m[1]!, m[2]!, m[3]!].map((h) => parseInt(h, 16) / 255);
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b! < 0.5;
}

export function terminalTheme(): ITheme {
  const style = getComputedStyle(document.documentElement);
  const background = cssVar(style, "--view", "#ffffff");
  const foreground = cssVar(style, "--text", "#1f1f1f");
  const accent = cssVar(style, "--accent", "#3584e4");
  const dark = isDark(background);
  return {
    background,
    foreground,
    cursor: foreground,
    cursorAccent: background,
    selectionBackground: dark ? "rgba(53, 132, 228, 0.45)" : "rgba(53, 132, 228, 0.3)",
    selectionInactiveBackground: dark ? "rgba(255, 255, 255, 0.18)" : "rgba(0, 0, 0, 0.12)",
    scrollbarSliderBackground: dark ? "rgba(255, 255, 255, 0.2)" : "rgba(0, 0, 0, 0.2)",
    scrollbarSliderHoverBackground: dark ? "rgba(255, 255, 255, 0.35)" : "rgba(0, 0, 0, 0.35)",
    scrollbarSliderActiveBackground: accent,
    ...(dark ? DARK_ANSI : LIGHT_ANSI),
  };
}

// Calls `apply` whenever the interface switches between light and dark.
export function onThemeChange(apply: () => void): () => void {
  const media = window.matchMedia("(prefers-color-scheme: dark)");
  const observer = new MutationObserver(apply);
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme", "class", "style"] });
  media.addEventListener("change", apply);
  return () => {
    observer.disconnect();
    media.removeEventListener("change", apply);
  };
}

// Every match of a search highlighted, the current one in the accent colour; the search
// takes only "#rrggbb" for backgrounds.
export function searchDecorations(): {
  matchBackground: string;
  matchBorder: string;
  matchOverviewRuler: string;
  activeMatchBackground: string;
  activeMatchBorder: string;
  activeMatchColorOverviewRuler: string;
} {
  const style = getComputedStyle(document.documentElement);
  const dark = isDark(cssVar(style, "--view", "#ffffff"));
  const accent = cssVar(style, "--accent", "#3584e4");
  return dark
    ? {
        matchBackground: "#5c4a00",
        matchBorder: "#e5a50a",
        matchOverviewRuler: "#e5a50a",
        activeMatchBackground: "#1a4f8f",
        activeMatchBorder: accent,
        activeMatchColorOverviewRuler: accent,
      }
    : {
        matchBackground: "#fde68a",
        matchBorder: "#e5a50a",
        matchOverviewRuler: "#e5a50a",
        activeMatchBackground: "#a8cdf5",
        activeMatchBorder: accent,
        activeMatchColorOverviewRuler: accent,
      };
}
