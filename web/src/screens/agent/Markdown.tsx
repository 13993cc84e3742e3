// Sanitised Markdown. The live variant follows a growing text and writes the HTML
// straight into its element.
import { effect, type ReadonlySignal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";

import { bridge } from "../../bridge";
import { LiveMarkdownRenderer } from "./live-markdown";
import { RemoteMediaBar, useLoadFrom } from "../../ui";
import { linkAt } from "../../ui/sanitize";
import { externalHref, renderMarkdownSafe } from "./markdown";

function onLinkClick(e: MouseEvent) {
  const target = linkAt(e.target);
  if (!target) return;
  e.preventDefault();
  const href = externalHref(target);
  if (href) void bridge.openExternal(href);
}

// A finished message: remote images wait for the person's click on their host.
export function Markdown({ text, class: cls = "" }: { text: string; class?: string }) {
  const [loadFrom, allow] = useLoadFrom(text);
  const { html, blockedHosts } = useMemo(() => renderMarkdownSafe(text, loadFrom), [text, loadFrom]);
  return (
    <>
      <div class={`md safe-html ${cls}`} data-chat-text="" onClick={onLinkClick} dangerouslySetInnerHTML={{ __html: html }} />
      <RemoteMediaBar hosts={blockedHosts} onLoad={allow} />
    </>
  );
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
  return <div ref={ref} class="md live safe-html" data-chat-text="live" aria-live="off" onClick={onLinkClick} />;
}
