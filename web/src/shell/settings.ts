// Settings is one page of sections; any screen adds its own from its register.ts. A
// section's component may load lazily, so that registering costs nothing at start-up.
// Each section is also a command ("settings:show_<id>"), so the palette and the bus open
// Settings at it.
import type { ComponentType } from "preact";
import { signal } from "@preact/signals";
import { registerCommand } from "../bus/registry";
import { navigate } from "./navigation";

export interface SettingsSection {
  id: string;
  title: string;
  order: number;
  description?: string;
  load: () => Promise<{ default: ComponentType }>;
}

export const settingsSections = signal<readonly SettingsSection[]>([]);

export const settingsRoute = (id: string): string => `/settings/${encodeURIComponent(id)}`;

export function settingsCommandId(id: string): string {
  return `settings:show_${id.toLowerCase().replace(/[^a-z0-9]+/g, "_")}`;
}

export function registerSettingsSection(section: SettingsSection): () => void {
  if (settingsSections.value.some((s) => s.id === section.id)) {
    throw new Error(`Settings section '${section.id}' is registered twice`);
  }
  settingsSections.value = [...settingsSections.value, section].sort((a, b) => a.order - b.order);
  const unregister = registerCommand({
    id: settingsCommandId(section.id),
    title: `Settings: ${section.title}`,
    description: section.description ?? `Open the ${section.title} section of Settings`,
    tier: 1,
    section: "Settings",
    handler: () => {
      navigate(settingsRoute(section.id));
      return { route: settingsRoute(section.id) };
    },
  });
  return () => {
    unregister();
    settingsSections.value = settingsSections.value.filter((s) => s !== section);
  };
}
