// Screens register themselves (from their folder's register.ts) with a route, a title, an
// icon and a loader for their lazily loaded chunk, whose default export is the screen.
import type { ComponentType } from "preact";
import type { LucideIcon } from "lucide-preact";
import { signal } from "@preact/signals";

export interface ScreenProps {
  // The route below the screen's own ("/contacts/42" under "/records"), "/" at its root.
  subroute: string;
}

export interface ScreenSpec {
  id: string;
  route: string;
  title: string;
  icon: LucideIcon;
  order: number;
  load: () => Promise<{ default: ComponentType<ScreenProps> }>;
  // Shown in the navigation panel (false for screens reached only by route).
  nav?: boolean;
  // The screen shows its selection in the details panel (no details panel otherwise).
  details?: boolean;
}

export const screens = signal<readonly ScreenSpec[]>([]);

export function registerScreen(plan: ScreenSpec): () => void {
  if (screens.value.some((s) => s.id === plan.id)) throw new Error(`Screen '${plan.id}' is registered twice`);
  screens.value = [...screens.value, plan].sort((a, b) => a.order - b.order);
  return () => {
    screens.value = screens.value.filter((s) => s !== plan);
  };
}

const loaded = new Map<string, Promise<{ default: ComponentType<ScreenProps> }>>();

// One load per screen; a failed load is forgotten so Retry tries again.
export function loadScreen(plan: ScreenSpec): Promise<{ default: ComponentType<ScreenProps> }> {
  let p = loaded.get(plan.id);
  if (!p) {
    p = plan.load().catch((e: unknown) => {
      loaded.delete(plan.id);
      throw e;
    });
    loaded.set(plan.id, p);
  }
  return p;
}
