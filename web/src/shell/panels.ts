// The shell's panels (left navigation, right details, command palette) and the right
// panel's content, which the current screen sets for its selection.
import type { ComponentChildren } from "preact";
import { signal } from "@preact/signals";
import { KEYS, getJson, setJson } from "../store/keys";

export type PanelName = "left" | "right" | "command_palette";

const saved = getJson<{ left?: boolean; right?: boolean }>(KEYS.panels, {});
export const panels = {
  left: signal(saved.left ?? true),
  right: signal(saved.right ?? true),
  command_palette: signal(false),
};

export function setPanel(name: PanelName, open?: boolean): boolean {
  const s = panels[name];
  s.value = open ?? !s.value;
  if (name !== "command_palette") setJson(KEYS.panels, { left: panels.left.value, right: panels.right.value });
  return s.value;
}

export function panelState() {
  return { left: panels.left.value, right: panels.right.value, command_palette: panels.command_palette.value };
}

export interface DetailsContent {
  title: string;
  body: () => ComponentChildren;
}
export const details = signal<DetailsContent | null>(null);
