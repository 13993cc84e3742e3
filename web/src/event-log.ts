// A live log of the events the native side sends, loaded as its own chunk. Rendering
// is batched per animation frame and only the newest entries are kept, so a chatty
// terminal cannot flood the page.
import { h } from "./dom";
import { HOST_EVENTS, listen, type HostEvent } from "./ipc";

const MAX_ENTRIES = 200;
const MAX_PAYLOAD_CHARS = 240;

function summarise(payload: unknown): string {
  let text: string;
  try {
    text = JSON.stringify(payload) ?? "undefined";
  } catch {
    text = String(payload);
  }
  return text.length > MAX_PAYLOAD_CHARS ? `${text.slice(0, MAX_PAYLOAD_CHARS)}\u2026` : text;
}

export function createEventLog(): HTMLElement {
  const list = h("ol", { class: "event-log", "aria-live": "off" });
  const counter = h("span", { class: "count" }, "0 events");
  const clear = h("button", { type: "button" }, "Clear");
  let total = 0;
  let pending: HostEvent[] = [];
  let scheduled = false;

  const flush = () => {
    scheduled = false;
    const batch = pending;
    pending = [];
    const time = new Date().toLocaleTimeString();
    const items = batch.map((e) =>
      h(
        "li",
        { "data-event": e.event },
        h("time", {}, time),
        h("strong", {}, e.event),
        h("code", {}, summarise(e.payload)),
      ),
    );
    list.prepend(...items.reverse());
    while (list.childElementCount > MAX_ENTRIES) list.lastElementChild?.remove();
    counter.textContent = `${total} event${total === 1 ? "" : "s"}`;
  };

  const onEvent = (e: HostEvent) => {
    total += 1;
    pending.push(e);
    if (pending.length > MAX_ENTRIES) pending.splice(0, pending.length - MAX_ENTRIES);
    if (!scheduled) {
      scheduled = true;
      requestAnimationFrame(flush);
    }
  };
  for (const name of HOST_EVENTS) listen(name, onEvent);

  clear.addEventListener("click", () => {
    list.replaceChildren();
    total = 0;
    counter.textContent = "0 events";
  });

  return h("section", { class: "panel events" }, h("h2", {}, "Events", counter), clear, list);
}
