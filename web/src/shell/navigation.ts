// In-app routes live in the address's hash ("#/records/contacts"), so the page's path
// stays /index.html and a reload lands on the same route.
import { signal } from "@preact/signals";
import { bridge } from "../bridge";

export function normaliseRoute(route: string): string {
  let r = route.trim();
  if (r.startsWith("#")) r = r.slice(1);
  if (!r.startsWith("/")) r = `/${r}`;
  return r;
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

export function navigate(route: string): void {
  const r = normaliseRoute(route);
  if (r === currentRoute.value) return;
  window.location.hash = r;
  currentRoute.value = r;
}

export function startNavigation(initial: string | null): void {
  if (initial && (window.location.hash === "" || window.location.hash === "#")) {
    window.history.replaceState(null, "", `#${normaliseRoute(initial)}`);
  }
  currentRoute.value = readHash();
  window.addEventListener("hashchange", () => {
    currentRoute.value = readHash();
  });
}

// Opens a route in a window of its own; answers the new window's label, or null.
export function openInNewWindow(route: string = currentRoute.value): Promise<string | null> {
  return bridge.window.createWindow({ uri: normaliseRoute(route), popout: true });
}
