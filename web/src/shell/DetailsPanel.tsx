import { details } from "./panels";

// Shown only while the current screen has a selection (see panels.ts).
export function DetailsPanel() {
  const d = details.value;
  if (!d) return null;
  return (
    <aside class="details" aria-label="Details" data-area="details" data-screen={d.screen}>
      <h2 class="details-title">{d.title}</h2>
      <div class="details-body">{d.body()}</div>
    </aside>
  );
}
