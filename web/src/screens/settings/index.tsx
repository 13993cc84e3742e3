// The Settings page: a list of the registered sections with a filter beside the sections
// themselves, each loading on its own. The route "/settings/<id>" shows a section: the page
// scrolls it into view and its heading takes the focus.
import type { ComponentType } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../host/ipc";
import { navigate } from "../../shell/navigation";
import type { ScreenProps } from "../../shell/screens";
import { settingsRoute, settingsSections, type SettingsSection } from "../../shell/settings";
import { ErrorState, Spinner } from "../../ui";
import "./settings.css";

function Section({ s, onReady }: { s: SettingsSection; onReady: () => void }) {
  const [C, setC] = useState<ComponentType | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    setError(null);
    s.load().then(
      (m) => setC(() => m.default),
      (e: unknown) => setError(errorText(e)),
    );
  }, [s, attempt]);
  useEffect(() => {
    if (C || error) onReady();
  }, [C, error]);
  return (
    <section class="settings-section card" aria-labelledby={`settings-${s.id}`} data-section={s.id}>
      <h2 id={`settings-${s.id}`} tabIndex={-1}>
        {s.title}
      </h2>
      {s.description ? <p class="secondary">{s.description}</p> : null}
      {error ? <ErrorState error={error} onRetry={() => setAttempt(attempt + 1)} /> : C ? <C /> : <Spinner />}
    </section>
  );
}

// The sections whose title or description holds every word of the filter.
export function filterSections(list: readonly SettingsSection[], filter: string): SettingsSection[] {
  const words = filter.toLowerCase().split(/\s+/).filter(Boolean);
  return list.filter((s) => {
    const hay = `${s.title} ${s.description ?? ""}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

export default function SettingsScreen({ subroute }: ScreenProps) {
  const [filter, setFilter] = useState("");
  const body = useRef<HTMLDivElement>(null);
  const wanted = decodeURIComponent(subroute.replace(/^\//, ""));
  const shown = filterSections(settingsSections.value, filter);

  // The wanted section's heading at the top, focused; again as the sections above it load
  // (their height changes), unless the person has scrolled meanwhile.
  const placed = useRef<{ wanted: string; top: number } | null>(null);
  const place = (focus: boolean) => {
    const scroller = body.current;
    const heading = scroller?.querySelector<HTMLElement>(`[data-section="${CSS.escape(wanted)}"] > h2`);
    if (!scroller || !heading) return;
    if (!focus && placed.current?.wanted === wanted && Math.abs(scroller.scrollTop - placed.current.top) > 2) return;
    heading.scrollIntoView({ block: "start" });
    placed.current = { wanted, top: scroller.scrollTop };
    if (focus) heading.focus({ preventScroll: true });
  };
  useEffect(() => {
    if (wanted) place(true);
  }, [wanted, shown.length]);

  return (
    <div class="screen settings">
      <div class="screen-head">
        <h1>Settings</h1>
      </div>
      <div class="settings-layout">
        <nav class="settings-nav" aria-label="Settings sections">
          <input
            class="settings-filter"
            type="search"
            aria-label="Filter settings"
            placeholder="Filter settings"
            value={filter}
            onInput={(e) => setFilter(e.currentTarget.value)}
          />
          <ul>
            {shown.map((s) => (
              <li key={s.id}>
                <a
                  href={`#${settingsRoute(s.id)}`}
                  aria-current={s.id === wanted ? "true" : undefined}
                  onClick={(e) => {
                    e.preventDefault();
                    navigate(settingsRoute(s.id), { replace: true });
                  }}
                >
                  {s.title}
                </a>
              </li>
            ))}
          </ul>
          {shown.length === 0 ? <p class="secondary settings-none">No section matches</p> : null}
        </nav>
        <div class="screen-body settings-body" ref={body}>
          {shown.map((s) => (
            <Section key={s.id} s={s} onReady={() => wanted && place(false)} />
          ))}
        </div>
      </div>
    </div>
  );
}
