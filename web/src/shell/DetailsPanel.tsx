import { details } from "./panels";

export function DetailsPanel() {
  const d = details.value;
  return (
    <aside class="details" aria-label="Details" data-area="details">
      {d ? (
        <>
          <h2 class="details-title">{d.title}</h2>
          <div class="details-body">{d.body()}</div>
        </>
      ) : (
        <p class="secondary details-empty">Select an item to see its details here.</p>
      )}
    </aside>
  );
}
