// Floating and docked panels that live above the routes (record forms), so that a form
// stays in view while the user works in another screen. A panel's component is given
// when it opens; the shell renders every open panel.
import type { ComponentType } from "preact";
import { signal } from "@preact/signals";

export interface FloatingPanel {
  id: string;
  title: string;
  component: ComponentType<{ panelId: string }>;
  // Called by the frame's close button; the panel's owner decides (unsaved changes).
  onRequestClose?: () => void;
  docked: boolean;
  x: number;
  y: number;
  z: number;
}

export const floatingPanels = signal<readonly FloatingPanel[]>([]);
export const focusedPanel = signal<string | null>(null);
let topZ = 1;

export function openPanel(p: {
  id: string;
  title: string;
  component: ComponentType<{ panelId: string }>;
  onRequestClose?: () => void;
  docked?: boolean;
}): void {
  const existing = floatingPanels.value.find((x) => x.id === p.id);
  if (existing) {
    focusPanel(p.id);
    return;
  }
  const n = floatingPanels.value.length;
  floatingPanels.value = [
    ...floatingPanels.value,
    { ...p, docked: p.docked ?? false, x: 120 + (n % 6) * 28, y: 70 + (n % 6) * 28, z: ++topZ },
  ];
  focusedPanel.value = p.id;
}

export function updatePanel(id: string, change: Partial<Omit<FloatingPanel, "id">>): void {
  floatingPanels.value = floatingPanels.value.map((p) => (p.id === id ? { ...p, ...change } : p));
}

export function focusPanel(id: string): void {
  updatePanel(id, { z: ++topZ });
  focusedPanel.value = id;
}

export function closePanel(id: string): void {
  floatingPanels.value = floatingPanels.value.filter((p) => p.id !== id);
  if (focusedPanel.value === id) focusedPanel.value = floatingPanels.value[floatingPanels.value.length - 1]?.id ?? null;
}
