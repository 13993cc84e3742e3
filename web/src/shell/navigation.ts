// In-app routes live in the address's hash ("#/records/contacts"), so the page's path
// stays /index.html and a reload lands on the same route. The route view matches routes
// with wouter-preact over its hash location (`useRouteLocation`); `currentRoute` mirrors
// the hash for code outside components (commands, the state snapshot).
import { signal } from "@preact/signals";
import { useHashLocation } from "wouter-preact/use-hash-location";
import { bridge } from "../bridge";

export function normaliseRoute(route: string): string {
  let r = route.trim();
  if (r.startsWith("#")) r = r.slice(1);
  if (!r.startsWith("/")) r = `/${r}`;
  return r;
}

// Whether every % escape of a route decodes as UTF-8. Screens decode their route's
// parts, so a route that does not is refused before it reaches the address or them.
export function routeDecodes(route: string): boolean {
  try {
    decodeURIComponent(route);
    return true;
  } catch {
    return false;
  }
}

function readHash(): string {
  const h = window.location.hash;
  return h.length > 1 ? normaliseRoute(h) : "/";
}

export const currentRoute = signal<string>(typeof window === "undefined" ? "/" : readHash());

// The path part of the current route, without a query string.
export function routePath(route = currentRoute.value): string {
  const q = route.indexOf("?");
  return q >= 0 ? route.slice(0, q) : route;
}

// Writes the route into the hash and tells the hash's listeners at once. A query stays in
// the hash ("#/records/42?tab=notes"): the page's own query names its window. A route that
// does not decode is ignored (the route stays).
export function navigate(route: string, { replace = false }: { replace?: boolean } = {}): void {
  const r = normaliseRoute(route);
  if (r === currentRoute.value || !routeDecodes(r)) return;
  const oldURL = window.location.href;
  const url = new URL(oldURL);
  url.hash = r;
  window.history[replace ? "replaceState" : "pushState"](null, "", url.href);
  currentRoute.value = r;
  window.dispatchEvent(new HashChangeEvent("hashchange", { oldURL, newURL: url.href }));
}

// The location hook of the route view's router: wouter's hash location, matched without
// the route's query, navigating through `navigate`.
export function useRouteLocation(): [string, (to: string, options?: { replace?: boolean }) => void] {
  const [location] = useHashLocation();
  return [routePath(location), navigate];
}

export function startNavigation(initial: string | null): void {
  if (initial && (window.location.hash === "" || window.location.hash === "#")) {
    window.history.replaceState(null, "", `#${normaliseRoute(initial)}`);
  }
  const first = readHash();
  currentRoute.value = routeDecodes(first) ? first : "/";
  window.addEventListener("hashchange", () => {
    const r = readHash();
    if (routeDecodes(r)) currentRoute.value = r;
    else window.history.replaceState(null, "", `#${currentRoute.value}`);
  });
}

// Opens a route in a window of its own; answers the new window's label, or null.
export function openInNewWindow(route: string = currentRoute.value): Promise<string | null> {
  return bridge.window.createWindow({ uri: normaliseRoute(route), popout: true });
}
