// The chat's Markdown parser, the same on the page and in its worker (markdown.worker.ts):
// GitHub's dialect, line ends as breaks, and the parser's anchored rules made sticky
// (ui/markdown-rules.ts). It answers unsanitised HTML: the page sanitises it.
import { Marked } from "marked";

import { useAnchoredRules } from "../../ui/markdown-rules";

export function createMarkdownParser(): (text: string) => string {
  useAnchoredRules();
  const marked = new Marked({ gfm: true, breaks: true, async: false });
  return (text) => marked.parse(text) as string;
}
