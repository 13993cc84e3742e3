import { Router } from "wouter-preact";
import { Dialogs } from "./Dialogs";
import { DetailsPanel } from "./DetailsPanel";
import { Dock, FloatingLayer } from "./Floating";
import { Nav } from "./Nav";
import { Palette } from "./Palette";
import { RouteView } from "./RouteView";
import { useRouteLocation } from "./navigation";
import { StatusLine } from "./StatusLine";
import { TitleBar } from "./TitleBar";
import { Toasts } from "./Toasts";
import { panels } from "./panels";

export function App() {
  // Routes come from the hash through wouter-preact; see navigation.ts.
  return (
    <Router hook={useRouteLocation}>
      <div class="app">
        <TitleBar />
        <div class="app-body">
          {panels.left.value ? <Nav /> : null}
          <main class="content" id="content">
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
