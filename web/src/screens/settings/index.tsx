// The Settings page: every registered section in order, each loading on its own.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../host/ipc";
import { settingsSections, type SettingsSection } from "../../shell/settings";
import { ErrorState, Spinner } from "../../ui";
import "./settings.css";

function Section({ s }: { s: SettingsSection }) {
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
  return (
    <section class="settings-section card" aria-labelledby={`settings-${s.id}`} data-section={s.id}>
      <h2 id={`settings-${s.id}`}>{s.title}</h2>
      {s.description ? <p class="secondary">{s.description}</p> : null}
      {error ? <ErrorState error={error} onRetry={() => setAttempt(attempt + 1)} /> : C ? <C /> : <Spinner />}
    </section>
  );
}

export default function SettingsScreen() {
  return (
    <div class="screen settings">
      <div class="screen-head">
        <h1>Settings</h1>
      </div>
      <div class="screen-body settings-body">
        {settingsSections.value.map((s) => (
          <Section key={s.id} s={s} />
        ))}
      </div>
    </div>
  );
}
