// Sanitised Markdown. The live variant follows a growing text and writes the HTML
// straight into its element.
import { effect, type ReadonlySignal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";

import { bridge } from "../../bridge";
import { LiveMarkdownRenderer } from "./live-markdown";
import { externalHref, renderMarkdown } from "./markdown";

function onLinkClick(e: MouseEvent) {
  const target = e.target instanceof Element ? e.target.closest("a") : null;
  if (!target) return;
  e.preventDefault();
  const href = externalHref(target);
  if (href) void bridge.openExternal(href);
}

export function Markdown({ text, class: cls = "" }: { text: string; class?: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <div class={`md ${cls}`} data-chat-text="" onClick={onLinkClick} dangerouslySetInnerHTML={{ __html: html }} />;
}

// The growing text of a running turn: follows its signal directly, outside the view's
// rendering, and renders only what changed (live-markdown.ts).
export function LiveMarkdown({ text }: { text: ReadonlySignal<string> }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const renderer = new LiveMarkdownRenderer(el);
    return effect(() => renderer.update(text.value));
  }, [text]);
  return <div ref={ref} class="md live" data-chat-text="live" aria-live="off" onClick={onLinkClick} />;
}
