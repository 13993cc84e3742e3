// Settings is one page of sections; any screen adds its own from its register.ts. A
// section's component may load lazily, so that registering costs nothing at start-up.
import type { ComponentType } from "preact";
import { signal } from "@preact/signals";

export interface SettingsSection {
  id: string;
  title: string;
  order: number;
  description?: string;
  load: () => Promise<{ default: ComponentType }>;
}

export const settingsSections = signal<readonly SettingsSection[]>([]);

export function registerSettingsSection(section: SettingsSection): () => void {
  if (settingsSections.value.some((s) => s.id === section.id)) {
    throw new Error(`Settings section '${section.id}' is registered twice`);
  }
  settingsSections.value = [...settingsSections.value, section].sort((a, b) => a.order - b.order);
  return () => {
    settingsSections.value = settingsSections.value.filter((s) => s !== section);
  };
}
