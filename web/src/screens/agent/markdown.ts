// Agent and user text as Markdown, always through the interface's one sanitiser
// (ui/sanitize.ts): outside text never becomes live markup, never reaches outside its
// message, and loads no remote image until the person allows its host.
import { Marked } from "marked";

import { useAnchoredRules } from "../../ui/markdown-rules";
import { type SafeHtml, linkAt, sanitizeHtml } from "../../ui/sanitize";

useAnchoredRules();
const marked = new Marked({ gfm: true, breaks: true, async: false });

// The HTML of `text`, with the hosts whose images were held back.
export function renderMarkdownSafe(text: string, loadFrom?: ReadonlySet<string>): SafeHtml {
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
