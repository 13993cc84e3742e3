// The page's side of the Markdown worker: one worker for the page, started at its first
// use; answers come back in the order asked. Where a worker cannot start or fails, every
// request answers null and the caller parses on the page's thread.
import type { ParseAnswer, ParseRequest } from "./markdown.worker";

export interface OffThreadParser {
  // Answers the HTML of each text, or null.
  parse(texts: string[], done: (htmls: string[] | null) => void): void;
}

let worker: Worker | null | undefined;
const waiting = new Map<number, (htmls: string[] | null) => void>();
let nextId = 1;

function failAll(): void {
  const callbacks = Array.from(waiting.values());
  waiting.clear();
  callbacks.forEach((done) => done(null));
}

function started(): Worker | null {
  if (worker !== undefined) return worker;
  try {
    worker = new Worker(new URL("./markdown.worker.ts", import.meta.url));
    worker.onmessage = (e: MessageEvent<ParseAnswer>) => {
      const done = waiting.get(e.data.id);
      waiting.delete(e.data.id);
      done?.(e.data.htmls);
    };
    worker.onerror = (e) => {
      console.warn("Markdown worker failed", e.message);
      worker?.terminate();
      worker = null;
      failAll();
    };
  } catch (e) {
    console.warn("Markdown worker unavailable", e);
    worker = null;
  }
  return worker;
}

export const markdownWorker: OffThreadParser = {
  parse(texts, done) {
    const w = started();
    if (!w) {
      done(null);
      return;
    }
    const id = nextId++;
    waiting.set(id, done);
    const request: ParseRequest = { id, texts };
    w.postMessage(request);
  },
};
