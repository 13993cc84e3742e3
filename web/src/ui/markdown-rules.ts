// The Markdown parser's rules are regular expressions anchored at the start of the text
// still to parse. This engine compiles most expressions, but runs some (lookbehind,
// counted groups and the like) in its interpreter, which tries an anchored expression
// that fails at the first position again at every later one before it gives up. Each
// failed try of such a rule then costs the length of the rest of the text, and parsing a
// long answer or note took time in the square of its length (a 50 KB answer: 257 ms,
// 70 ms with the rules below). A sticky copy is tried only where the parser asks and
// answers the same; `useAnchoredRules` puts such copies in the parser's rule tables.
import { Lexer } from "marked";

// A rule the parser runs on the text left to parse: matched at its start only.
class AnchoredRule extends RegExp {
  override exec(text: string): RegExpExecArray | null {
    this.lastIndex = 0;
    return super.exec(text);
  }
}

// The underlined-heading rules look for the underline through the whole paragraph, in
// the interpreter, at every block. Their text can hold no line break followed by a blank
// line, so the underline comes before the first such break; a compiled search tells at
// once whether one is there, and the rule runs only then.
const PARAGRAPH_END = /\n[ \t]*\n/;
const UNDERLINE = /\n {0,3}(?:=+|-+)[ \t]*(?:\n|$)/;
const ENDS_WITH_UNDERLINE = /\\n \{0,3\}\(=\+\|-\+\)(?:\[ \\t\]\*| \*)\(\?:\\n\+\|\$\)$/;

class UnderlinedHeadingRule extends AnchoredRule {
  override exec(text: string): RegExpExecArray | null {
    const end = PARAGRAPH_END.exec(text);
    if (!UNDERLINE.test(end ? text.slice(0, end.index + 1) : text)) return null;
    return super.exec(text);
  }
}

// Whether every top-level alternative of `source` starts with "^" (so, without the "m"
// flag, the expression can only match at the start of the text).
export function anchoredAtStart(source: string): boolean {
  let depth = 0;
  let inClass = false;
  let start = true;
  for (let i = 0; i < source.length; i++) {
    const c = source[i];
    if (start) {
      if (c !== "^") return false;
      start = false;
    }
    if (c === "\\") i++;
    else if (inClass) inClass = c !== "]";
    else if (c === "[") inClass = true;
    else if (c === "(") depth++;
    else if (c === ")") depth--;
    else if (c === "|" && depth === 0) start = true;
  }
  return !start;
}

// The sticky copy of `rule` (the parser's rule `name`) when it only ever matches at the start of the text, else null.
export function anchoredCopy(rule: RegExp, name = ""): RegExp | null {
  if (/[gmy]/.test(rule.flags) || !anchoredAtStart(rule.source)) return null;
  const underlined = name.startsWith("lheading") && ENDS_WITH_UNDERLINE.test(rule.source);
  return new (underlined ? UnderlinedHeadingRule : AnchoredRule)(rule.source, `${rule.flags}y`);
}

let installed = false;

// Replaces the parser's anchored block and inline rules with their sticky copies, once;
// the tables are shared by every parser instance.
export function useAnchoredRules(): void {
  if (installed) return;
  installed = true;
  const { block, inline } = Lexer.rules;
  for (const tables of [block, inline]) {
    for (const table of Object.values(tables) as Record<string, unknown>[]) {
      for (const [name, rule] of Object.entries(table)) {
        if (!(rule instanceof RegExp)) continue;
        const copy = anchoredCopy(rule, name);
        if (copy) table[name] = copy;
      }
    }
  }
}
