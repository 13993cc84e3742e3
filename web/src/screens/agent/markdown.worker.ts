// Parses the Markdown of a streaming answer off the page's thread: the page sends texts,
// the worker answers their HTML in the same order (unsanitised: the page sanitises it).
import { createMarkdownParser } from "./markdown-parser";

export interface ParseRequest {
  id: number;
  texts: string[];
}

export interface ParseAnswer {
  id: number;
  htmls: string[] | null; // null: the parser failed
}

const parse = createMarkdownParser();

self.onmessage = (e: MessageEvent<ParseRequest>) => {
  let htmls: string[] | null;
  try {
    htmls = e.data.texts.map(parse);
  } catch {
    htmls = null;
  }
  const answer: ParseAnswer = { id: e.data.id, htmls };
  self.postMessage(answer);
};
