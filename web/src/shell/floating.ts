// Floating and docked panels that live above the routes (record forms), so that a form
// stays in view while the user works in another screen. A panel's component is given
// when it opens; the shell renders every open panel.
//
// Every floating frame lies inside the window: new frames cascade from the top left and
// the cascade wraps before a frame would cross the window's edge; a frame is drawn inside
// the window whatever its stored position (after a resize, a drag); and when the window is
// too small for a frame, the frame goes to the dock, a column inside the window that
// scrolls.
import type { ComponentType } from "preact";
import { signal } from "@preact/signals";
import { returnFocusAfterClose } from "../ui";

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

export interface Viewport {
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

// The frame's size: fixed width, height up to FRAME_MAX_H and never taller than the
// window allows (its body scrolls).
export const FRAME_W = 380;
export const FRAME_MAX_H = 560;
// Below this height a form is not usable floating: it docks.
export const FRAME_MIN_H = 260;
export const MARGIN = 8;
// The title bar and the status line, which frames leave free.
export const TOP = 38;
export const BOTTOM = 24;
export const CASCADE_STEP = 28;

export function frameHeight(vp: Viewport): number {
  return Math.min(FRAME_MAX_H, vp.height - TOP - BOTTOM - 2 * MARGIN);
}

export function fitsFloating(vp: Viewport): boolean {
  return vp.width >= FRAME_W + 2 * MARGIN && frameHeight(vp) >= FRAME_MIN_H;
}

// The range a frame's top-left corner may take.
function bounds(vp: Viewport) {
  const minX = MARGIN;
  const minY = TOP + MARGIN;
  return {
    minX,
    minY,
    maxX: Math.max(minX, vp.width - MARGIN - FRAME_W),
    maxY: Math.max(minY, vp.height - BOTTOM - MARGIN - frameHeight(vp)),
  };
}

// A stored position drawn inside the window.
export function clampPosition(p: Point, vp: Viewport): Point {
  const b = bounds(vp);
  return { x: Math.min(b.maxX, Math.max(b.minX, p.x)), y: Math.min(b.maxY, Math.max(b.minY, p.y)) };
}

// The position of the k-th frame of a cascade (0-based): down and right one step at a
// time; when the next step would cross the bottom or the right edge the cascade starts
// again at the top, shifted right by two steps for each round (back at the left once
// that too runs out).
export function cascadePosition(k: number, vp: Viewport): Point {
  const b = bounds(vp);
  const stepsX = Math.floor((b.maxX - b.minX) / CASCADE_STEP);
  const stepsY = Math.floor((b.maxY - b.minY) / CASCADE_STEP);
  const perRound = Math.max(1, Math.min(stepsX, stepsY) + 1);
  const i = k % perRound;
  const round = Math.floor(k / perRound);
  const shiftSlots = Math.max(1, Math.floor((stepsX - i) / 2) + 1);
  const shift = (round % shiftSlots) * 2;
  return clampPosition({ x: b.minX + 4 * CASCADE_STEP + (i + shift) * CASCADE_STEP, y: b.minY + i * CASCADE_STEP }, vp);
}

export const viewport = signal<Viewport>(
  typeof window === "undefined" ? { width: 1280, height: 800 } : { width: window.innerWidth, height: window.innerHeight },
);
if (typeof window !== "undefined") {
  window.addEventListener("resize", () => {
    viewport.value = { width: window.innerWidth, height: window.innerHeight };
  });
}

// Where a panel shows now: docked by choice or because the window is too small for it.
export function showsDocked(p: Pick<FloatingPanel, "docked">, vp: Viewport = viewport.value): boolean {
  return p.docked || !fitsFloating(vp);
}

export const floatingPanels = signal<readonly FloatingPanel[]>([]);
export const focusedPanel = signal<string | null>(null);
let topZ = 1;
let cascade = 0;
// The control that was focused when each panel opened, for focus to return to.
const openers = new Map<string, Element | null>();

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
  if (floatingPanels.value.length === 0) cascade = 0;
  const at = cascadePosition(cascade++, viewport.value);
  openers.set(p.id, typeof document === "undefined" ? null : document.activeElement);
  floatingPanels.value = [...floatingPanels.value, { ...p, docked: p.docked ?? false, x: at.x, y: at.y, z: ++topZ }];
  focusedPanel.value = p.id;
}

export function updatePanel(id: string, change: Partial<Omit<FloatingPanel, "id">>): void {
  floatingPanels.value = floatingPanels.value.map((p) => (p.id === id ? { ...p, ...change } : p));
}

export function focusPanel(id: string): void {
  if (focusedPanel.value === id && floatingPanels.value.find((p) => p.id === id)?.z === topZ) return;
  updatePanel(id, { z: ++topZ });
  focusedPanel.value = id;
}

// Closes a panel. When focus was in it, focus returns to the control that opened it, else
// to the form used last, else to the screen's main content.
export function closePanel(id: string): void {
  const opener = openers.get(id) ?? null;
  openers.delete(id);
  const el = typeof document === "undefined" ? null : document.querySelector(`[data-panel="${CSS.escape(id)}"]`);
  // Focus in the frame, in a dialog about it (Discard changes?) or already lost.
  const active = typeof document === "undefined" ? null : document.activeElement;
  const hadFocus =
    el !== null && (active === null || active === document.body || el.contains(active) || active.closest(".dialog-overlay") !== null);
  floatingPanels.value = floatingPanels.value.filter((p) => p.id !== id);
  if (focusedPanel.value === id) focusedPanel.value = floatingPanels.value[floatingPanels.value.length - 1]?.id ?? null;
  if (hadFocus) returnFocusAfterClose(opener);
}
