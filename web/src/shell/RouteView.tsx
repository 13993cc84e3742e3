// Shows the screen of the current route, loading its chunk on first use.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../host/ipc";
import { Button, EmptyState, ErrorState, Spinner } from "../ui";
import { currentRoute, navigate, routePath } from "./navigation";
import { type ScreenProps, type ScreenSpec, loadScreen, matchScreen, screens } from "./screens";

// Routes that later versions fill in; until their screen exists they say so.
const KNOWN = new Set(["/vault", "/terminal", "/agent", "/install", "/ports"]);

function LazyScreen({ plan, subroute }: { plan: ScreenSpec; subroute: string }) {
  const [state, setState] = useState<{ id: string; component?: ComponentType<ScreenProps>; error?: string }>({ id: plan.id });
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    setState({ id: plan.id });
    loadScreen(plan).then(
      (m) => live && setState({ id: plan.id, component: m.default }),
      (e: unknown) => live && setState({ id: plan.id, error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [plan, attempt]);
  if (state.id !== plan.id || (!state.component && !state.error)) return <Spinner label={`Loading ${plan.title}`} />;
  if (state.error) {
    return (
      <ErrorState
        title={`${plan.title} could not be loaded`}
        error={state.error}
        hint="The screen's code did not load. Try again; if it keeps failing, restart the application."
        onRetry={() => setAttempt(attempt + 1)}
      />
    );
  }
  const C = state.component!;
  return <C subroute={subroute} />;
}

export function RouteView() {
  const path = routePath(currentRoute.value);
  const list = screens.value;
  if (path === "/" && list[0]) {
    navigate(list[0].route);
    return null;
  }
  const match = matchScreen(path, list);
  if (!match) {
    const root = `/${path.split("/")[1] ?? ""}`;
    const later = KNOWN.has(root);
    return (
      <div class="screen">
        <div class="screen-head">
          <h1>{later ? "Not available yet" : "Not found"}</h1>
        </div>
      <EmptyState
        title={later ? "This screen is not available yet" : "Nothing here"}
        action={
          list[0] ? (
            <Button variant="primary" onClick={() => navigate(list[0]!.route)}>
              Go to {list[0].title}
            </Button>
          ) : null
        }
      >
        <span>
          {later ? "It arrives with a later version of Tessaryn." : "There is no screen at "}
          {later ? null : <code>{path}</code>}
        </span>
      </EmptyState>
      </div>
    );
  }
  return <LazyScreen key={match.screen.id} plan={match.screen} subroute={match.subroute} />;
}
