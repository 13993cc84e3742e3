// Agent and user text as Markdown, always through the interface's one sanitiser
// (ui/sanitize.ts): outside text never becomes live markup, never reaches outside its
// message, and loads no remote image until the person allows its host.
import { Marked } from "marked";

import { type SafeHtml, linkAt, sanitizeHtml } from "../../ui/sanitize";

const marked = new Marked({ gfm: true, breaks: true, async: false });

// The live rendering of the text that streams now: when the turn ends and its message
// shows, the message takes this rendering over instead of rendering the whole answer
// again in one long task (a 200 KB answer costs hundreds of milliseconds).
let live: { text: string; result: (text: string) => SafeHtml } | null = null;

export function offerLiveRendering(text: string, result: (text: string) => SafeHtml): void {
  live = { text, result };
}

export function dropLiveRendering(result: (text: string) => SafeHtml): void {
  if (live?.result === result) live = null;
}

// The HTML of `text`, with the hosts whose images were held back.
export function renderMarkdownSafe(text: string, loadFrom?: ReadonlySet<string>): SafeHtml {
  if (live !== null && live.text === text && (loadFrom === undefined || loadFrom.size === 0)) {
    const taken = live;
    live = null;
    return taken.result(text);
  }
  return sanitizeHtml(marked.parse(text) as string, { loadFrom });
}

export function renderMarkdown(text: string): string {
  return renderMarkdownSafe(text).html;
}

// Links open in the user's browser, never inside the app window.
export function externalHref(target: EventTarget | null): string | null {
  const href = linkAt(target)?.getAttribute("href") ?? "";
  return /^(https?:|mailto:|tel:)/i.test(href) ? href : null;
}
