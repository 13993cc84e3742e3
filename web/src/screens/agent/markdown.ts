// Agent and user text as Markdown, always through the interface's one sanitiser
// (ui/sanitize.ts): outside text never becomes live markup, never reaches outside its
// message, and loads no remote image until the person allows its host.
import { type SafeHtml, linkAt, sanitizeHtml } from "../../ui/sanitize";
import { markdownWorker } from "./markdown-offthread";
import { createMarkdownParser } from "./markdown-parser";

const parse = createMarkdownParser();

// The HTML of `text`, with the hosts whose images were held back.
export function renderMarkdownSafe(text: string, loadFrom?: ReadonlySet<string>): SafeHtml {
  return sanitizeHtml(parse(text), { loadFrom });
}

// A little of every kind of block and inline markup the agents write.
const WARM_UP_TEXT = [
  "## Heading *one*\n\nA paragraph with **bold**, _emphasis_, `code`, ~~gone~~ and a [link](https://example.invalid/a).",
  "Second line\nwith a break, an <kbd>key</kbd> & an entity &amp; https://example.invalid/b\n\n> quoted\n\n---",
  "- item one\n- item [two](https://example.invalid/c)\n  1. nested\n\n- [x] done\n\n| a | b |\n|---|:-:|\n| 1 | 2 |",
  "```js\nconst a = 1; // note\n```\n\n    indented code\n\nTitle\n=====\n\n![image](https://example.invalid/i.png)",
].join("\n\n");
const WARM_UP_ROUNDS = 3;
let warmed = false;

// Renders a sample once the page is idle (and has the worker parse it), so the first
// answer a chat streams is not the one that pays for compiling the parser's and the
// sanitiser's expressions and code: in this engine the first render of a few kilobytes
// took several times as long as later ones, and held the first frames of a fast answer
// back.
export function warmUpMarkdown(): void {
  if (warmed) return;
  warmed = true;
  setTimeout(() => {
    for (let i = 0; i < WARM_UP_ROUNDS; i++) renderMarkdownSafe(WARM_UP_TEXT);
    // The worker that parses streaming answers starts and warms up the same way.
    markdownWorker.parse(Array<string>(WARM_UP_ROUNDS).fill(WARM_UP_TEXT), () => {});
  }, 300);
}

export function renderMarkdown(text: string): string {
  return renderMarkdownSafe(text).html;
}

// Links open in the user's browser, never inside the app window.
export function externalHref(target: EventTarget | null): string | null {
  const href = linkAt(target)?.getAttribute("href") ?? "";
  return /^(https?:|mailto:|tel:)/i.test(href) ? href : null;
}
