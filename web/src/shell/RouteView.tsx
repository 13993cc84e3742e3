// Shows the screen of the current route, loading its chunk on first use. Routes are matched
// by wouter-preact over the hash location (the router is in App); "/" redirects to the
// first screen after render, replacing the history entry.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../host/ipc";
import { Button, EmptyState, ErrorState, Spinner } from "../ui";
import { Redirect, Route, Switch, useLocation } from "wouter-preact";
import { navigate } from "./navigation";
import { type ScreenProps, type ScreenSpec, loadScreen, screens } from "./screens";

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

function NotFound({ list }: { list: readonly ScreenSpec[] }) {
  const [path] = useLocation();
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

// The screen below its own route gets the rest of the path ("/contacts/42" under
// "/records", "/" at its root) from its nested router.
function ScreenRoute({ plan }: { plan: ScreenSpec }) {
  const [subroute] = useLocation();
  return <LazyScreen plan={plan} subroute={subroute} />;
}

// The longest route first, so that a screen nested under another's route wins.
const byRouteLength = (a: ScreenSpec, b: ScreenSpec) => b.route.length - a.route.length;

export function RouteView() {
  const list = screens.value;
  return (
    <Switch>
      {list[0] ? (
        <Route path="/">
          <Redirect to={list[0].route} replace />
        </Route>
      ) : null}
      {[...list].sort(byRouteLength).map((s) => (
        <Route key={s.id} path={s.route} nest>
          <ScreenRoute plan={s} />
        </Route>
      ))}
      <Route>
        <NotFound list={list} />
      </Route>
    </Switch>
  );
}
