// Agent and user text as Markdown, always through DOMPurify: outside text never becomes
// live markup (no scripts, no event handler attributes, no javascript: links, no forms).
import DOMPurify from "dompurify";
import { Marked } from "marked";

const marked = new Marked({ gfm: true, breaks: true, async: false });

const PURIFY = {
  FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe", "object", "embed"],
  FORBID_ATTR: ["style"],
  ALLOW_DATA_ATTR: false,
};

// Images from outside text are decorative unless they say otherwise, load lazily and
// send no referrer; links carry no opener.
DOMPurify.addHook("afterSanitizeAttributes", (node) => {
  if (node.tagName === "IMG") {
    if (!node.hasAttribute("alt")) node.setAttribute("alt", "");
    node.setAttribute("loading", "lazy");
    node.setAttribute("referrerpolicy", "no-referrer");
  } else if (node.tagName === "A") {
    node.setAttribute("rel", "noopener noreferrer");
  }
});

export function renderMarkdown(text: string): string {
  const html = marked.parse(text) as string;
  return DOMPurify.sanitize(html, PURIFY) as unknown as string;
}

// Links open in the user's browser, never inside the app window.
export function externalHref(target: EventTarget | null): string | null {
  const a = target instanceof Element ? target.closest("a[href]") : null;
  const href = a?.getAttribute("href") ?? "";
  return /^(https?:|mailto:|tel:)/i.test(href) ? href : null;
}
