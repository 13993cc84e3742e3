import { render } from "preact";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { Router } from "wouter-preact";
import { Bot } from "lucide-preact";
import { RouteView } from "./RouteView";
import { currentRoute, navigate, startNavigation, useRouteLocation } from "./navigation";
import { type ScreenProps, registerScreen } from "./screens";

const screen = (name: string) => ({
  default: ({ subroute }: ScreenProps) => <p data-screen={name}>{subroute}</p>,
});

let root: HTMLElement;
beforeAll(() => {
  registerScreen({ id: "alpha", route: "/alpha", title: "Alpha", icon: Bot, order: 1, load: () => Promise.resolve(screen("alpha")) });
  registerScreen({ id: "beta", route: "/beta", title: "Beta", icon: Bot, order: 2, load: () => Promise.resolve(screen("beta")) });
  registerScreen({ id: "beta_x", route: "/beta/x", title: "Beta X", icon: Bot, order: 3, load: () => Promise.resolve(screen("beta_x")) });
  startNavigation(null);
});
afterEach(() => render(null, root));

function mount(hash: string) {
  window.history.replaceState(null, "", `/index.html?window=secondary${hash}`);
  window.dispatchEvent(new HashChangeEvent("hashchange"));
  root = document.createElement("div");
  document.body.append(root);
  render(
    <Router hook={useRouteLocation}>
      <RouteView />
    </Router>,
    root,
  );
}
const shown = () => vi.waitFor(() => {
  const p = root.querySelector("p[data-screen]");
  if (!p) throw new Error(root.textContent ?? "nothing");
  return [p.getAttribute("data-screen"), p.textContent];
});

describe("routes", () => {
  it.each([
    ["#/alpha", ["alpha", "/"]],
    ["#/beta/7?tab=notes", ["beta", "/7"]],
    ["#/beta/x/1", ["beta_x", "/1"]],
    ["#/betamax", null],
  ])("%s", async (hash, expected) => {
    mount(hash);
    if (expected) expect(await shown()).toEqual(expected);
    else await vi.waitFor(() => expect(root.textContent).toContain("There is no screen at /betamax"));
    // The page's own query (its window kind) is never touched by routing.
    expect(window.location.search).toBe("?window=secondary");
  });

  it("sends / to the first screen by replacing the history entry after render", async () => {
    const push = vi.spyOn(window.history, "pushState");
    const replace = vi.spyOn(window.history, "replaceState");
    mount("#/");
    expect(await shown()).toEqual(["alpha", "/"]);
    expect(window.location.hash).toBe("#/alpha");
    expect(currentRoute.value).toBe("/alpha");
    expect(push).not.toHaveBeenCalled();
    expect(replace).toHaveBeenCalledTimes(2); // mount's own, then the redirect
    push.mockRestore();
    replace.mockRestore();
  });

  it("keeps a route's query in the hash when navigating", async () => {
    mount("#/alpha");
    navigate("/beta/42?tab=notes");
    expect(await shown()).toEqual(["beta", "/42"]);
    expect([window.location.hash, window.location.search, currentRoute.value]).toEqual(["#/beta/42?tab=notes", "?window=secondary", "/beta/42?tab=notes"]);
  });
});
