// Renders a growing Markdown text into an element at a bounded cost per update. Blocks
// that can no longer change (those before a blank line outside a code fence) are rendered
// once and kept; only the open tail is rendered again. When even the tail is costly (one
// long paragraph), it is re-rendered at most every few multiples of its own cost, and the
// text that arrives in between is appended as plain text, so every character shows at
// once and the formatting follows shortly.
import type { SafeHtml } from "../../ui/sanitize";
import { renderMarkdownSafe } from "./markdown";

// A renderer's answer: the HTML, with the remote hosts it held back when it says so.
export type Rendered = string | { html: string; blockedHosts: readonly string[] };
const htmlOf = (r: Rendered) => (typeof r === "string" ? r : r.html);
const hostsOf = (r: Rendered): readonly string[] => (typeof r === "string" ? [] : r.blockedHosts);

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
// A list item's first line: after a blank line it may continue the list before it (a loose
// list), so the text is not split there.
const LIST_ITEM = /^ {0,3}(?:[-*+]|\d{1,9}[.)])(?:[ \t]|\r?$)/;
// A link reference definition applies to the whole text, blocks before it included.
const REFERENCE = /^ {0,3}\[[^\]]+\]:/;
// How many times its own cost the tail waits between two renders.
const TAIL_COST_FACTOR = 4;

export class LiveMarkdownRenderer {
  private text = "";
  // Text up to `doneEnd` is rendered into `done` for good.
  private doneEnd = 0;
  // Complete lines up to `scanned` were looked at; `inFence` tells the state after them.
  private scanned = 0;
  private inFence = false;
  private fenceMark = "";
  private stableEnd = 0;
  // The text defines link references: the final rendering takes the text whole.
  private references = false;
  // A blank line's end, waiting for the next character to tell whether to split there.
  private candidate: number | null = null;
  // What of the tail shows as Markdown, and when it may be rendered again.
  private tailShown = 0;
  private nextTailAt = 0;
  private readonly done: HTMLElement;
  private readonly tail: HTMLElement;
  // The HTML of the finished blocks and of the tail as last rendered, and the hosts each
  // held back, so the finished message can take them over without rendering again.
  private doneHtml: string[] = [];
  private doneHosts = new Set<string>();
  private tailRendered: Rendered = "";

  constructor(
    private readonly root: HTMLElement,
    private readonly clock: () => number = () => performance.now(),
    private readonly render: (markdown: string) => Rendered = renderMarkdownSafe,
  ) {
    root.replaceChildren();
    this.done = root.ownerDocument.createElement("div");
    this.tail = root.ownerDocument.createElement("div");
    this.done.className = "md-done";
    this.tail.className = "md-tail";
    root.append(this.done, this.tail);
    root.classList.add("md-tail-empty");
  }

  update(text: string): void {
    if (text === this.text) return;
    if (!text.startsWith(this.text)) this.reset();
    this.text = text;
    this.scan();
    if (this.stableEnd > this.doneEnd) {
      const r = this.render(text.slice(this.doneEnd, this.stableEnd));
      this.done.insertAdjacentHTML("beforeend", htmlOf(r));
      this.doneHtml.push(htmlOf(r));
      hostsOf(r).forEach((h) => this.doneHosts.add(h));
      this.doneEnd = this.stableEnd;
      this.tailShown = this.doneEnd;
      this.nextTailAt = 0;
    }
    const now = this.clock();
    if (now >= this.nextTailAt || this.tailShown < this.doneEnd) {
      this.renderTail(now);
    } else if (text.length > this.tailShown) {
      // Between renders: the new text as plain text at the end of the last block.
      const into = this.lastBlock();
      into.append(text.slice(this.tailShown));
      this.tailShown = text.length;
    }
  }

  // Renders everything in full (the text is final).
  finish(text: string): void {
    this.update(text);
    // The last line has not been scanned (no line end after it).
    const lastLine = text.slice(text.lastIndexOf("\n") + 1);
    if (!this.inFence && REFERENCE.test(lastLine)) this.references = true;
    if (this.references && this.doneEnd > 0) {
      this.done.replaceChildren();
      this.doneHtml = [];
      this.doneHosts.clear();
      this.doneEnd = 0;
    }
    this.renderTail(this.clock());
  }

  // The final text's rendering, the same as rendering it whole: the finished blocks as they
  // were rendered and the tail rendered once more.
  result(text: string): SafeHtml {
    this.finish(text);
    const hosts = new Set(this.doneHosts);
    hostsOf(this.tailRendered).forEach((h) => hosts.add(h));
    return { html: this.doneHtml.join("") + htmlOf(this.tailRendered), blockedHosts: [...hosts] };
  }

  private renderTail(now: number): void {
    const start = this.clock();
    this.tailRendered = this.render(this.text.slice(this.doneEnd));
    this.tail.innerHTML = htmlOf(this.tailRendered);
    this.root.classList.toggle("md-tail-empty", this.tail.childNodes.length === 0);
    const cost = this.clock() - start;
    this.tailShown = this.text.length;
    this.nextTailAt = now + cost * TAIL_COST_FACTOR;
  }

  private lastBlock(): Element {
    let el: Element = this.tail;
    while (el.lastElementChild && el.lastElementChild.tagName !== "BR") el = el.lastElementChild;
    return el;
  }

  private reset(): void {
    this.text = "";
    this.doneEnd = 0;
    this.scanned = 0;
    this.inFence = false;
    this.fenceMark = "";
    this.stableEnd = 0;
    this.references = false;
    this.candidate = null;
    this.tailShown = 0;
    this.nextTailAt = 0;
    this.done.replaceChildren();
    this.tail.replaceChildren();
    this.root.classList.add("md-tail-empty");
    this.doneHtml = [];
    this.doneHosts.clear();
    this.tailRendered = "";
  }

  // Looks at the complete lines not yet seen: fences open and close, and a blank line
  // outside a fence ends the blocks before it when the next block starts unindented
  // (an indented one may continue a list item or indented code).
  private scan(): void {
    const t = this.text;
    this.settleCandidate();
    for (;;) {
      const eol = t.indexOf("\n", this.scanned);
      if (eol < 0) return;
      const line = t.slice(this.scanned, eol);
      const fence = FENCE.exec(line);
      if (fence) {
        const mark = fence[1]!;
        if (!this.inFence) {
          this.inFence = true;
          this.fenceMark = mark;
        } else if (mark[0] === this.fenceMark[0] && mark.length >= this.fenceMark.length && line.trim() === mark) {
          this.inFence = false;
        }
      }
      if (!this.inFence && REFERENCE.test(line)) this.references = true;
      const blank = line.trim() === "";
      this.scanned = eol + 1;
      if (blank && !this.inFence) {
        this.candidate = eol + 1;
        this.settleCandidate();
      }
    }
  }

  // Decides a blank line's split once the next line is there: a split when that line
  // starts unindented and does not start a list item.
  private settleCandidate(): void {
    if (this.candidate === null) return;
    const at = this.candidate;
    const next = this.text[at];
    if (next === undefined) return;
    if (next === " " || next === "\t" || next === "\n" || next === "\r") {
      this.candidate = null;
      return;
    }
    const eol = this.text.indexOf("\n", at);
    // A list marker needs the rest of its line ("1" may become "10. ").
    if (eol < 0 && /^[-*+\d]/.test(next)) return;
    const line = this.text.slice(at, eol < 0 ? undefined : eol);
    if (!LIST_ITEM.test(line)) this.stableEnd = at;
    this.candidate = null;
  }
}
