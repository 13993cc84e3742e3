// Where focus goes when what held it closes: back to the control that opened the dialog,
// form or menu; when that control is gone (or cannot take focus), to the open form used
// last, else into the screen's main content. Focus never stays on the page's body.

const TABBABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

function takesFocus(el: Element | null): el is HTMLElement {
  if (!(el instanceof HTMLElement) || !el.isConnected) return false;
  if (el.closest("[hidden], [inert], [aria-hidden='true']")) return false;
  if ((el as HTMLButtonElement).disabled) return false;
  return true;
}

// The open form to fall back to: the one focused last (data-focused), else the topmost.
function openForm(doc: Document): HTMLElement | null {
  const focused = doc.querySelector<HTMLElement>(".floating[data-focused='true']");
  const list = [...doc.querySelectorAll<HTMLElement>(".floating[data-panel]")];
  const form = focused ?? list[list.length - 1] ?? null;
  if (!form) return null;
  const body = form.querySelector(".floating-body") ?? form;
  return [...body.querySelectorAll(TABBABLE)].find(takesFocus) ?? null;
}

// The screen's main content: an element marked data-main-focus, else the first control
// of the main area, else the main area itself.
function mainContent(doc: Document): HTMLElement | null {
  const main = doc.querySelector<HTMLElement>("main, [data-area='main']");
  if (!main) return null;
  const marked = main.querySelector("[data-main-focus]");
  if (takesFocus(marked)) return marked;
  const first = [...main.querySelectorAll(TABBABLE)].find(takesFocus);
  if (first) return first;
  if (!main.hasAttribute("tabindex")) main.tabIndex = -1;
  return main;
}

// The element focus should return to, from the opener (null when unknown).
export function focusTarget(opener: Element | null, doc: Document = document): HTMLElement | null {
  if (takesFocus(opener)) return opener;
  return openForm(doc) ?? mainContent(doc);
}

// The opener of something that is closing now: focus returns to it once its element has
// left the page (the focus guard below honours it if it notices first).
let pending: { opener: Element | null } | null = null;

// Moves focus back after something closed. With `onlyIfLost`, leaves focus alone unless it
// is on the body (or nowhere), so a person who has moved on keeps their place.
export function returnFocus(opener: Element | null, { onlyIfLost = false, doc = document }: { onlyIfLost?: boolean; doc?: Document } = {}): void {
  if (onlyIfLost && doc.activeElement && doc.activeElement !== doc.body && doc.activeElement.isConnected) return;
  // Something that closed at the same moment (a form behind its dialog) knows better.
  if (!takesFocus(opener) && pending && takesFocus(pending.opener)) opener = pending.opener;
  const target = focusTarget(opener, doc);
  target?.focus({ preventScroll: false });
}

export function returnFocusAfterClose(opener: Element | null): void {
  const mine = { opener };
  pending = mine;
  setTimeout(() => {
    if (pending !== mine) return;
    pending = null;
    returnFocus(opener, { onlyIfLost: true });
  }, 0);
}

// Watches for focus falling to the body because the focused element was removed (a row,
// a menu, a toast, a closed form) and moves it on as above. Only the focused element's
// ancestors are observed (their children lists), so streaming output elsewhere in the page
// costs nothing here.
export function guardFocus(doc: Document = document): () => void {
  let last: Element | null = null;
  let queued = false;
  const check = () => {
    queued = false;
    if (doc.activeElement && doc.activeElement !== doc.body) return;
    if (!last || last.isConnected) return;
    returnFocus(null, { onlyIfLost: true, doc });
    pending = null;
  };
  const observer = new MutationObserver(() => {
    if (queued || !last || last.isConnected) return;
    queued = true;
    queueMicrotask(check);
  });
  const onFocusIn = (e: FocusEvent) => {
    last = e.target instanceof Element ? e.target : null;
    observer.disconnect();
    for (let node = last?.parentNode ?? null; node; node = node.parentNode) observer.observe(node, { childList: true });
  };
  doc.addEventListener("focusin", onFocusIn, true);
  return () => {
    doc.removeEventListener("focusin", onFocusIn, true);
    observer.disconnect();
  };
}
