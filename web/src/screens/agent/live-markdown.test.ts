// The splitting is what is checked here, so Markdown is rendered without sanitising
// (DOMPurify misbehaves under happy-dom; tests/e2e/agent.test.mjs covers it in the page).
import { Marked } from "marked";
import { describe, expect, it } from "vitest";

import { LiveMarkdownRenderer, plainParagraph } from "./live-markdown";

const marked = new Marked({ gfm: true, breaks: true, async: false });
const renderMarkdown = (text: string) => marked.parse(text) as string;
const renderer = (root: HTMLElement, clock: () => number) => new LiveMarkdownRenderer(root, clock, renderMarkdown);

// Feeds `text` in pieces of `size` characters, as a stream of deltas would.
function stream(text: string, size: number, clock: () => number = () => 0) {
  const root = document.createElement("div");
  const r = renderer(root, clock);
  for (let i = size; i < text.length + size; i += size) r.update(text.slice(0, i));
  return { root, r };
}

const html = (root: HTMLElement) => root.innerHTML.replace(/\n/g, "");

describe("live Markdown", () => {
  // Where splitting the text into blocks is neutral, the streamed rendering equals the
  // whole text rendered at once; a split inside a fence or an indented continuation would
  // show as a difference.
  it.each([
    ["paragraphs and headings", "# Title\n\nFirst **bold** paragraph.\n\nSecond one\nwith a break.\n\n## Next\n\nEnd."],
    ["a fence with blank lines inside", "Before\n\n```js\nconst a = 1;\n\n\nconst b = 2;\n```\n\nAfter the fence."],
    ["a tilde fence with a backtick line inside", "~~~\n```\n\nstill code\n~~~\n\nout"],
    ["indented code after a blank line", "Text\n\n    code line\n\n    more code\n\nback"],
    ["a list item continued after a blank line", "- one\n\n  still one\n- two\n\nafter"],
    ["a loose list (items apart)", "Intro\n\n- one\n\n- two\n\n- three\n\nafter"],
    ["a loose ordered list", "1. one\n\n2. two\n\n10) other\n\nend"],
    ["a star list after a dash list", "- a\n\n* b\n\nc"],
    ["a reference link defined at the end", "See [the docs][d].\n\nMore text.\n\n[d]: https://example.com/docs"],
    ["a table and a quote", "| a | b |\n|---|---|\n| 1 | 2 |\n\n> quoted\n\n> again\n\nplain"],
    ["CRLF line ends", "one\r\n\r\ntwo\r\n\r\n- x\r\n\r\n- y"],
  ])("%s streams to the same HTML as a whole render", (_name, text) => {
    for (const size of [1, 2, 3, 7, 20, 100, 1000]) {
      const { root, r } = stream(text, size);
      r.finish(text);
      const whole = renderMarkdown(text).replace(/\n/g, "");
      expect(html(root)).toBe(whole);
      // What the kept message takes over is that same rendering.
      expect(r.result(text).html.replace(/\n/g, "")).toBe(whole);
    }
  });

  // With a worker parsing, what shows after every update is the text so far, and the end
  // result the same HTML, whenever the worker answers (at once, a few updates later, or
  // not at all).
  it.each([
    ["headings, lists and a fence", "# Title\n\nFirst **bold** paragraph.\n\n- one\n- two\n\n```js\nconst a = 1;\n\nmore\n```\n\n## Next\n\nEnd *here*."],
    ["a loose list and a quote", "Intro\n\n- one\n\n- two\n\n> quoted\n\nplain [link](https://example.invalid/x)"],
    ["a reference link defined at the end", "See [the docs][d].\n\nMore text.\n\n[d]: https://example.com/docs"],
  ])("%s renders the same through a worker", (_name, text) => {
    for (const answerEvery of [0, 1, 3, -1]) {
      for (const size of [1, 5, 30]) {
        const queued: (() => void)[] = [];
        const worker = {
          parse(texts: string[], done: (htmls: string[] | null) => void) {
            const answer = () => done(answerEvery < 0 ? null : texts.map(renderMarkdown));
            if (answerEvery === 0) answer();
            else queued.push(answer);
          },
        };
        const root = document.createElement("div");
        let now = 0;
        const r = new LiveMarkdownRenderer(root, () => (now += 3), renderMarkdown, worker, (h) => h);
        let n = 0;
        for (let i = size; i < text.length + size; i += size) {
          const sofar = text.slice(0, i);
          r.update(sofar);
          // The newest text shows at once, formatted or not yet.
          // (A fence's language and a link definition are not shown.)
          if (/[A-Za-z0-9]$/.test(sofar) && !/\n\[d\]:|(^|\n)```[^\n]*$/.test(sofar)) expect(root.textContent?.trimEnd(), `every ${answerEvery}, size ${size}: ${JSON.stringify(sofar.slice(-20))}`).toMatch(new RegExp(`${sofar.at(-1)}$`));
          if (answerEvery !== 0 && ++n % Math.max(1, answerEvery) === 0) queued.splice(0).forEach((a) => a());
        }
        const whole = renderMarkdown(text).replace(/\n/g, "");
        expect(r.result(text).html.replace(/\n/g, ""), `every ${answerEvery}, pieces of ${size}`).toBe(whole);
        expect(html(root)).toBe(whole);
        // An answer that comes after the end changes nothing.
        queued.splice(0).forEach((a) => a());
        expect(html(root)).toBe(whole);
      }
    }
  });

  it("keeps finished blocks and renders only the tail again", () => {
    const paras = Array.from({ length: 50 }, (_, i) => `Paragraph ${i} text.`);
    const root = document.createElement("div");
    const r = renderer(root, () => 0);
    r.update(`${paras[0]}\n\n${paras[1]}`);
    const first = root.querySelector("p");
    expect(first?.textContent).toBe(paras[0]);
    r.update(paras.join("\n\n"));
    expect(root.querySelector("p")).toBe(first);
    expect(root.querySelectorAll("p").length).toBe(50);
  });

  it("grows the tail's nodes in place instead of replacing them", () => {
    // Every update renders the tail again (the clock never moves).
    const root = document.createElement("div");
    const r = renderer(root, () => 0);
    r.update("One long paragraph");
    const p = root.querySelector("p")!;
    const text = p.firstChild;
    r.update("One long paragraph that goes on");
    r.update("One long paragraph that goes on and **on**");
    expect(root.querySelector("p")).toBe(p);
    expect(p.firstChild).toBe(text);
    expect(p.innerHTML).toBe("One long paragraph that goes on and <strong>on</strong>");
    // The paragraph keeps its nodes when it is finished and the next one starts.
    r.update("One long paragraph that goes on and **on**\n\nNext");
    r.finish("One long paragraph that goes on and **on**\n\nNext one");
    expect(html(root)).toBe(renderMarkdown("One long paragraph that goes on and **on**\n\nNext one").replace(/\n/g, ""));
    expect(root.querySelector("p")).toBe(p);
  });

  it("shows text arriving between tail renders as plain text, then formats it", () => {
    let now = 0;
    // Each render "costs" 10 ms, so the tail waits 40 ms before it renders again.
    const root = document.createElement("div");
    const r = renderer(root, () => (now += 5));
    r.update("a **b");
    r.update("a **b** c");
    expect(root.textContent?.trimEnd()).toBe("a **b** c");
    r.finish("a **b** c d");
    expect(root.querySelector("strong")?.textContent).toBe("b");
    expect(root.textContent?.trim()).toBe("a b c d");
  });

  it("starts over when the text is replaced rather than extended", () => {
    const { root, r } = stream("old text\n\nmore", 4);
    r.finish("new");
    expect(root.textContent?.trim()).toBe("new");
  });

  // The parser is skipped only where its answer is known: for every text either the same
  // HTML (as the page parses it) or null.
  it.each([
    ["words", "Plain words, with commas; colons: and (brackets) 50% + 2 = 4?", true],
    ["quotes", `He said "no" and it's fine`, true],
    ["line ends, spaces before them", "one \ntwo   \nthree", true],
    ["trailing spaces", "ends with spaces  ", true],
    ["one long word", "0:abcdefghijklmnopqr1:abcdefghijklmnopqr".repeat(50), true],
    ["non-ASCII", "Grüße aus Köln, 東京 и Москва", true],
    ["emphasis", "a *b* c", false],
    ["code", "a `b` c", false],
    ["link", "see [x](y)", false],
    ["autolink", "go to https://example.com now", false],
    ["www", "go to www.example.com", false],
    ["e-mail", "write to a@example.com", false],
    ["html", "a <b>c</b>", false],
    ["entity", "a &amp; b", false],
    ["heading", "# Title", false],
    ["ordered list", "1. one", false],
    ["a list item after a line", "text\n- item", false],
    ["setext heading", "Title\n===", false],
    ["indented code", "    code", false],
    ["two paragraphs", "one\n\ntwo", false],
    ["a line end at the end", "one\n", false],
    ["strikethrough", "a ~~b~~", false],
    ["table", "a | b", false],
  ])("plain paragraph: %s", (_name, text, plain) => {
    const got = plainParagraph(text);
    expect(got !== null).toBe(plain);
    if (got === null) return;
    const [a, b] = [document.createElement("div"), document.createElement("div")];
    a.innerHTML = got;
    b.innerHTML = renderMarkdown(text);
    expect(a.innerHTML).toBe(b.innerHTML);
  });
});
