import { Lexer, Marked } from "marked";
import { describe, expect, it } from "vitest";

import { anchoredAtStart, anchoredCopy, useAnchoredRules } from "./markdown-rules";

// Texts that reach every kind of block and inline rule, and the places where they fail.
const CORPUS = [
  "# Title\n\nSetext heading\n===\n\nAnother\n---\n\n***\n\n___\n",
  "Para with **bold**, *em*, __strong__, _em_, ~~del~~ and `code` q1x.\nNext line  \nhard break\n",
  "- item [link](https://example.invalid/a_(b)) and <https://auto.example> www.example.com\n- two\n  continued\n\n1. one\n2) two\n\n* star\n+ plus\n",
  "> quote\n> more\n>\n> - list in quote\n\n    indented code\n\n```js\nconst x = 1; // ```\n```\n\n~~~\ntilde\n~~~\n",
  "| a | b |\n|---|:-:|\n| 1 | 2 |\n\n<div class=\"x\">\nhtml block\n</div>\n\n<!-- comment -->\n\ntext <span>inline</span> &amp; &#35; \\*escaped\\*\n",
  "[ref]: https://example.invalid/ref \"Title\"\n\nuse [ref] and [text][ref] and ![img](data:image/png;base64,AA) mail a@b.example\n",
  "- [ ] task\n- [x] done\n\nline\n= not a heading\n\nword_with_underscores and 2*3*4 and **unclosed\n",
  // Underlines: after several lines, indented, with trailing blanks, after a blank line
  // (none), after a line of spaces or a tab (none), at the very end, under a list item.
  "a\nb\n  ---  \n\nc\n\n---\nd\n   \n===\ne\n\t\n---\n- item\n---\nTitle\n   ==\t\nf\n====",
];

describe("anchored parser rules", () => {
  it("knows which expressions can only match at the start of the text", () => {
    const cases: [string, boolean][] = [
      ["^a", true],
      ["^a|^b", true],
      ["^(?:a|b)c", true],
      ["^[|(]a|^b", true],
      ["^a\\|b", true],
      ["^(a)|^(b|c)", true],
      ["^a|b", false],
      ["a^", false],
      ["\\^a", false],
      ["^(a)|(b)", false],
      ["^a|", false],
      ["", false],
    ];
    for (const [source, want] of cases) expect([source, anchoredAtStart(source)]).toEqual([source, want]);
    expect(anchoredCopy(/^a/m)).toBeNull();
    expect(anchoredCopy(/^a/g)).toBeNull();
  });

  it("answers every rule's match the same as the parser's own rule, and the same HTML", () => {
    const { block, inline } = Lexer.rules;
    const originals: [string, RegExp][] = [];
    for (const [kind, tables] of Object.entries({ block, inline })) {
      for (const [tableName, table] of Object.entries(tables)) {
        for (const [name, rule] of Object.entries(table as Record<string, unknown>)) {
          if (rule instanceof RegExp) originals.push([`${kind}.${tableName}.${name}`, rule]);
        }
      }
    }
    const render = (text: string) => [
      new Marked({ gfm: true, breaks: true, async: false }).parse(text),
      new Marked({ gfm: true, async: false }).parse(text),
      new Marked({ gfm: false, pedantic: true, async: false }).parse(text),
    ];
    const before = CORPUS.map(render);

    let copies = 0;
    const differ: string[] = [];
    const same = (a: RegExpExecArray | null, b: RegExpExecArray | null) =>
      JSON.stringify(a && [...a, a.index, a.groups]) === JSON.stringify(b && [...b, b.index, b.groups]);
    for (const [name, rule] of originals) {
      const copy = anchoredCopy(rule, name.slice(name.lastIndexOf(".") + 1));
      if (!copy) continue;
      copies++;
      CORPUS.forEach((text, n) => {
        for (let at = 0; at < text.length; at++) {
          const rest = text.slice(at);
          const want = rule.exec(rest);
          // Twice: a match must not leave the copy starting elsewhere the next time.
          if (!same(copy.exec(rest), want) || !same(copy.exec(rest), want)) differ.push(`${name} on text ${n} at ${at}`);
        }
      });
    }
    expect(differ).toEqual([]);
    expect(copies).toBeGreaterThan(20);

    useAnchoredRules();
    expect(Lexer.rules.block.gfm.hr.sticky).toBe(true);
    expect(CORPUS.map(render)).toEqual(before);
  });
});
