// The window's areas (navigation, main content, docked panels, details) and moving the
// keyboard focus between them with F6 / Shift+F6. Each area is a landmark marked with
// `data-area`; focus returns to the element last focused inside the area, else to its
// first focusable element, else to the area itself.

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

const lastFocused = new WeakMap<Element, HTMLElement>();

function visible(el: Element): boolean {
  return el instanceof HTMLElement && el.isConnected && el.closest("[hidden]") === null && getComputedStyle(el).display !== "none";
}

export function areaElements(root: ParentNode = document): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>("[data-area]")).filter(visible);
}

function areaOf(el: Element | null): HTMLElement | null {
  return el ? el.closest<HTMLElement>("[data-area]") : null;
}

// Remembers where focus was in each area (a focusin listener on the document).
export function trackAreaFocus(root: Document = document): void {
  root.addEventListener("focusin", (e) => {
    const target = e.target;
    if (!(target instanceof HTMLElement)) return;
    const area = areaOf(target);
    if (area && target !== area) lastFocused.set(area, target);
  });
}

function focusTarget(area: HTMLElement): HTMLElement {
  const remembered = lastFocused.get(area);
  if (remembered && area.contains(remembered) && visible(remembered)) {
    return remembered;
  }
  const first = Array.from(area.querySelectorAll<HTMLElement>(FOCUSABLE)).find(visible);
  if (first) return first;
  if (!area.hasAttribute("tabindex")) area.tabIndex = -1;
  return area;
}

// Moves focus to the next (or previous) area, wrapping; answers the area focused.
export function focusNextArea(backwards: boolean, root: Document = document): HTMLElement | null {
  const areas = areaElements(root);
  if (areas.length === 0) return null;
  const current = areas.indexOf(areaOf(root.activeElement) as HTMLElement);
  let next: number;
  if (current < 0) next = backwards ? areas.length - 1 : 0;
  else next = (current + (backwards ? areas.length - 1 : 1)) % areas.length;
  const area = areas[next]!;
  focusTarget(area).focus();
  return area;
}
