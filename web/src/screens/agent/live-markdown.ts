// Renders a growing Markdown text into an element at a bounded cost per update. Blocks
// that can no longer change (those before a blank line outside a code fence) are rendered
// once and kept; only the open tail is rendered again. When even the tail is costly (one
// long paragraph), it is re-rendered at most every few multiples of its own cost, and the
// text that arrives in between is appended as plain text, so every character shows at
// once and the formatting follows shortly.
//
// The blocks are the element's own children, finished ones first, then the tail's, as in
// a kept message: the same style rules apply to both without any that depend on a child's
// position, which would make the engine restyle every finished block whenever blocks are
// appended (agent.css).
//
// Where a worker parses (OffThreadParser), the page only sanitises and shows: when blocks
// finish or the tail is due, the text after the finished blocks goes to the worker, text
// that arrives meanwhile is appended as plain text, and the answer is shown as the page's
// own rendering would have been (one request in flight at a time).
import { type SafeHtml, sanitizeHtml } from "../../ui/sanitize";
import { renderMarkdownSafe } from "./markdown";
import type { OffThreadParser } from "./markdown-offthread";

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
  // The root's children that the tail's last rendering (and plain text after it) made.
  private tailNodes: ChildNode[] = [];
  // The HTML of the finished blocks and of the tail as last rendered, and the hosts each
  // held back, so the finished message can take them over without rendering again.
  private doneHtml: string[] = [];
  private doneHosts = new Set<string>();
  private tailRendered: Rendered = "";
  // A request to the worker is in flight; answers of an older generation are dropped.
  private parsing = false;
  private generation = 0;

  constructor(
    private readonly root: HTMLElement,
    private readonly clock: () => number = () => performance.now(),
    private readonly render: (markdown: string) => Rendered = renderMarkdownSafe,
    private offThread: OffThreadParser | null = null,
    // Makes the worker's HTML safe, as renderMarkdownSafe does the page's own.
    private readonly sanitize: (html: string) => Rendered = (html) => sanitizeHtml(html),
  ) {
    root.replaceChildren();
  }

  update(text: string): void {
    if (text === this.text) return;
    if (!text.startsWith(this.text)) this.reset();
    this.text = text;
    this.scan();
    if (this.offThread) {
      this.updateOffThread();
      return;
    }
    this.renderFinished();
    const now = this.clock();
    if (now >= this.nextTailAt || this.tailShown < this.doneEnd) {
      this.renderTail(now);
    } else {
      this.appendNew();
    }
  }

  // The finished blocks not rendered yet, rendered here.
  private renderFinished(): void {
    if (this.stableEnd > this.doneEnd) {
      this.showFinished(this.render(this.text.slice(this.doneEnd, this.stableEnd)), this.stableEnd);
    }
  }

  private showFinished(r: Rendered, end: number): void {
    // The tail showed these blocks already: its nodes become theirs where they match.
    this.show(htmlOf(r));
    this.tailNodes = [];
    this.doneHtml.push(htmlOf(r));
    hostsOf(r).forEach((h) => this.doneHosts.add(h));
    this.doneEnd = end;
    this.tailShown = this.doneEnd;
    this.nextTailAt = 0;
  }

  // Between renders: the new text as plain text at the end of the last block.
  private appendNew(): void {
    if (this.text.length <= this.tailShown) return;
    this.appendPlain(this.text.slice(this.tailShown));
    this.tailShown = this.text.length;
  }

  private updateOffThread(): void {
    const now = this.clock();
    const due = this.stableEnd > this.doneEnd || now >= this.nextTailAt;
    if (this.parsing || !due) {
      this.appendNew();
      return;
    }
    // A tail of plain prose needs no parser (renderTail answers it at once).
    if (this.stableEnd === this.doneEnd && plainParagraph(this.text.slice(this.doneEnd)) !== null) {
      this.renderTail(now);
      return;
    }
    this.requestParse();
    this.appendNew();
  }

  // Asks the worker for the finished blocks not rendered yet and for the tail after them.
  private requestParse(): void {
    const parser = this.offThread!;
    const generation = this.generation;
    const start = this.doneEnd;
    const mid = this.stableEnd;
    const end = this.text.length;
    this.parsing = true;
    parser.parse([this.text.slice(start, mid), this.text.slice(mid, end)], (htmls) => {
      if (generation !== this.generation) return;
      this.parsing = false;
      if (htmls === null || htmls.length !== 2) {
        // No worker: this renderer parses on the page from now on.
        this.offThread = null;
        this.renderFinished();
        this.renderTail(this.clock());
        return;
      }
      const began = this.clock();
      if (mid > start) this.showFinished(this.sanitize(htmls[0]!), mid);
      this.tailRendered = this.sanitize(htmls[1]!);
      this.tailNodes = this.show(htmlOf(this.tailRendered));
      this.tailShown = end;
      this.nextTailAt = began + (this.clock() - began) * TAIL_COST_FACTOR;
      this.appendNew();
      // Blocks that finished meanwhile go next.
      if (this.stableEnd > this.doneEnd) this.requestParse();
    });
  }

  // Renders everything in full (the text is final).
  finish(text: string): void {
    // The page renders what is left itself, at once.
    this.offThread = null;
    this.generation++;
    this.parsing = false;
    this.update(text);
    this.renderFinished();
    // The last line has not been scanned (no line end after it).
    const lastLine = text.slice(text.lastIndexOf("\n") + 1);
    if (!this.inFence && REFERENCE.test(lastLine)) this.references = true;
    if (this.references && this.doneEnd > 0) {
      this.root.replaceChildren();
      this.tailNodes = [];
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
    const tail = this.text.slice(this.doneEnd);
    // A tail of plain prose skips the Markdown parser, whose cost grows with the paragraph
    // (about 2.5 ms a kilobyte in this engine): the parser would answer the same.
    this.tailRendered = plainParagraph(tail) ?? this.render(tail);
    this.tailNodes = this.show(htmlOf(this.tailRendered));
    const cost = this.clock() - start;
    this.tailShown = this.text.length;
    this.nextTailAt = now + cost * TAIL_COST_FACTOR;
  }

  // Makes the tail's nodes show `html`, changing as little as it can: nodes that match keep
  // their place and text that only grew is appended, so the engine lays out only the lines
  // that changed (a replaced paragraph is shaped and laid out again whole). Answers the
  // root's nodes that now show `html`.
  private show(html: string): ChildNode[] {
    const template = this.root.ownerDocument.createElement("template");
    template.innerHTML = html;
    const want = Array.from(template.content.childNodes);
    const kept = mergeList(this.tailNodes, want, (n) => this.root.append(n));
    return [...this.tailNodes.slice(0, kept), ...want.slice(kept)];
  }

  // Plain text at the end of the tail's innermost last block (before a trailing line
  // break's <br> it would start a new line); with no block in the tail, as a text node of
  // its own.
  private appendPlain(s: string): void {
    let el: Element | undefined;
    for (let i = this.tailNodes.length - 1; i >= 0 && !el; i--) {
      const n = this.tailNodes[i]!;
      if (n.nodeType === Node.ELEMENT_NODE) el = n as Element;
    }
    if (!el) {
      const node = this.root.ownerDocument.createTextNode(s);
      this.root.append(node);
      this.tailNodes.push(node);
      return;
    }
    // Into the last block's own last block (a list's item, a fence's code), never into
    // inline markup: text after "**bold**" follows the bold text, it is not part of it.
    for (let child = el.lastChild; child instanceof Element && isContainer(child); child = el.lastChild) el = child;
    const last = el.lastChild;
    if (last && last.nodeType === Node.TEXT_NODE) (last as Text).appendData(s);
    else el.append(s);
  }

  private reset(): void {
    this.generation++;
    this.parsing = false;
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
    this.root.replaceChildren();
    this.tailNodes = [];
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

const CONTAINERS = new Set(["UL", "OL", "LI", "BLOCKQUOTE", "PRE", "DIV", "DETAILS", "DL", "DD", "DT", "TABLE", "THEAD", "TBODY", "TR", "TD", "TH", "P", "H1", "H2", "H3", "H4", "H5", "H6"]);

// Whether appended text belongs inside `el` when it is a block's last node: blocks, and a
// fence's code element.
function isContainer(el: Element): boolean {
  return CONTAINERS.has(el.tagName) || (el.tagName === "CODE" && el.parentElement?.tagName === "PRE");
}

// Brings `have` (nodes in a document, siblings in order) to show `want` (parsed, not in the
// document): the longest run of nodes that can be merged is kept and merged, the rest of
// `have` is removed and the rest of `want` appended with `append`. Answers how many of
// `have` were kept.
function mergeList(have: readonly ChildNode[], want: readonly ChildNode[], append: (n: ChildNode) => void): number {
  let kept = 0;
  while (kept < have.length && kept < want.length && merge(have[kept]!, want[kept]!)) kept++;
  for (const n of have.slice(kept)) n.remove();
  for (const n of want.slice(kept)) append(n);
  return kept;
}

// Makes `a` show what `b` shows when both are the same kind of node (answers false, leaving
// `a` as it was, when they are not).
function merge(a: ChildNode, b: ChildNode): boolean {
  if (a.nodeType !== b.nodeType || a.nodeName !== b.nodeName) return false;
  if (a.nodeType === Node.TEXT_NODE) {
    const have = (a as Text).data;
    const want = (b as Text).data;
    if (have === want) return true;
    if (want.startsWith(have)) (a as Text).appendData(want.slice(have.length));
    else (a as Text).data = want;
    return true;
  }
  if (a.nodeType !== Node.ELEMENT_NODE) return a.isEqualNode(b);
  if (!sameAttributes(a as Element, b as Element)) return false;
  mergeList(Array.from(a.childNodes), Array.from(b.childNodes), (n) => a.appendChild(n));
  return true;
}

function sameAttributes(a: Element, b: Element): boolean {
  if (a.attributes.length !== b.attributes.length) return false;
  for (const attr of Array.from(a.attributes)) if (b.getAttribute(attr.name) !== attr.value) return false;
  return true;
}

// The characters and sequences that can make a paragraph more than text: inline markup,
// HTML, entities, autolinks, and what a line may start with to begin another block.
const NOT_PLAIN = /[\\`*_[\]<>!#~|&@\t\r]|:\/\/|www\.|\n\s*\n|\n$/i;
const LINE_START = /(?:^|\n)(?![\p{L}\p{N}(\u0022\u0027])|(?:^|\n)\d{1,9}[.)]/u;

// The HTML the Markdown parser gives a paragraph of plain text (line ends become line
// breaks), or null when `text` is not one: text that might be anything else is left to
// the parser.
export function plainParagraph(text: string): string | null {
  if (text === "" || NOT_PLAIN.test(text) || LINE_START.test(text)) return null;
  const escaped = text.replace(/"/g, "&quot;").replace(/'/g, "&#39;");
  return `<p>${escaped.replace(/ *\n/g, "<br>")}</p>\n`;
}
