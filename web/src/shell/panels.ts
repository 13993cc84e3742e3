// The shell's panels (left navigation, right details, command palette) and the right
// panel's content, which the current screen sets for its selection.
//
// The details panel belongs to the screens that declare details (`details: true`): it
// shows while the current screen has something selected and the person has not closed it
// on that screen (the choice is remembered per screen); it is never shown on a screen
// without details, nor with the content of another screen.
import type { ComponentChildren } from "preact";
import { computed, signal } from "@preact/signals";
import { KEYS, getJson, setJson } from "../store/keys";
import { currentRoute, routePath } from "./navigation";
import { type ScreenSpec, screens } from "./screens";

export type PanelName = "left" | "right" | "command_palette";

interface SavedPanels {
  left?: boolean;
  // Per screen id: false when the person closed the details panel there.
  details?: Record<string, boolean>;
}

const saved = getJson<SavedPanels>(KEYS.panels, {});

export interface DetailsContent {
  // The screen whose selection this is.
  screen: string;
  title: string;
  // What is shown, for the state snapshot (e.g. { entity: "contacts", record_id: "con_1" }).
  subject?: Record<string, string>;
  body: () => ComponentChildren;
}
export const details = signal<DetailsContent | null>(null);

// The person's choice per screen (absent: open).
export const detailsChoice = signal<Readonly<Record<string, boolean>>>(
  saved.details && typeof saved.details === "object" ? saved.details : {},
);

export function screenOfRoute(route: string, list: readonly ScreenSpec[] = screens.value): ScreenSpec | undefined {
  const path = routePath(route);
  return list.find((s) => path === s.route || path.startsWith(`${s.route}/`));
}

export const currentScreen = computed(() => screenOfRoute(currentRoute.value));

// Whether the details panel shows, from the current screen, its selection and the choice.
export function detailsVisible(
  screen: Pick<ScreenSpec, "id" | "details"> | undefined,
  content: Pick<DetailsContent, "screen"> | null,
  choice: Readonly<Record<string, boolean>>,
): boolean {
  if (!screen?.details || !content || content.screen !== screen.id) return false;
  return choice[screen.id] !== false;
}

// The current screen's choice: true when its details panel opens on a selection; null on
// a screen without details.
export const detailsChosen = computed(() => {
  const screen = currentScreen.value;
  return screen?.details ? detailsChoice.value[screen.id] !== false : null;
});

export const detailsShown = computed(() => detailsVisible(currentScreen.value, details.value, detailsChoice.value));

function save(): void {
  setJson(KEYS.panels, { left: panels.left.value, details: detailsChoice.value } satisfies SavedPanels);
}

export const panels = {
  left: signal(saved.left ?? true),
  // Read-only: whether the details panel shows now.
  right: detailsShown,
  command_palette: signal(false),
};

// Opens, closes or toggles a panel; answers whether it is open. For the details panel the
// choice is the current screen's (remembered); it shows when that screen has a selection.
export function setPanel(name: PanelName, open?: boolean): boolean {
  if (name === "right") {
    const screen = currentScreen.value;
    if (!screen?.details) return false;
    const now = detailsChoice.value[screen.id] !== false;
    detailsChoice.value = { ...detailsChoice.value, [screen.id]: open ?? !now };
    save();
    return detailsShown.value;
  }
  const s = panels[name];
  s.value = open ?? !s.value;
  if (name === "left") save();
  return s.value;
}

export function panelState() {
  return { left: panels.left.value, right: panels.right.value, command_palette: panels.command_palette.value };
}

// The details panel's part of the state snapshot.
export function detailsSnapshot() {
  const d = details.value;
  const shown = detailsShown.value;
  if (!shown || !d) return { shown: false };
  return { shown: true, screen: d.screen, title: d.title, ...(d.subject ?? {}) };
}
