import { Router } from "wouter-preact";
import { Dialogs } from "./Dialogs";
import { DetailsPanel } from "./DetailsPanel";
import { Dock, FloatingLayer } from "./Floating";
import { Nav } from "./Nav";
import { Palette } from "./Palette";
import { RouteView } from "./RouteView";
import { StatusLine } from "./StatusLine";
import { TitleBar } from "./TitleBar";
import { Toasts } from "./Toasts";
import { currentRoute, routePath, useRouteLocation } from "./navigation";
import { panels } from "./panels";
import { screens } from "./screens";

export function App() {
  // Routes come from the hash through wouter-preact; see navigation.ts.
  // The main area is named after the screen it shows.
  const path = routePath(currentRoute.value);
  const screenTitle = screens.value.find((s) => path === s.route || path.startsWith(`${s.route}/`))?.title;
  return (
    <Router hook={useRouteLocation}>
      <div class="app">
        <TitleBar />
        <div class="app-body">
          {panels.left.value ? <Nav /> : null}
          <main class="content" id="content" data-area="main" aria-label={screenTitle ?? "Content"}>
            <RouteView />
          </main>
          <Dock />
          {panels.right.value ? <DetailsPanel /> : null}
        </div>
        <StatusLine />
        <FloatingLayer />
        <Palette />
        <Dialogs />
        <Toasts />
      </div>
    </Router>
  );
}
