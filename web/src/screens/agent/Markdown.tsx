// Sanitised Markdown. The live variant follows a growing text and writes the HTML
// straight into its element.
import { effect, type ReadonlySignal } from "@preact/signals";
import { useEffect, useMemo, useRef } from "preact/hooks";

import { bridge } from "../../bridge";
import { LiveMarkdownRenderer } from "./live-markdown";
import { RemoteMediaBar, useLoadFrom } from "../../ui";
import { linkAt } from "../../ui/sanitize";
import { dropLiveRendering, externalHref, offerLiveRendering, renderMarkdownSafe } from "./markdown";

function onLinkClick(e: MouseEvent) {
  const target = linkAt(e.target);
  if (!target) return;
  e.preventDefault();
  const href = externalHref(target);
  if (href) void bridge.openExternal(href);
}

// A finished message: remote images wait for the person's click on their host. `part`:
// a paragraph of the turn before its final text (not the message's text itself).
export function Markdown({ text, class: cls = "", part = false }: { text: string; class?: string; part?: boolean }) {
  const [loadFrom, allow] = useLoadFrom(text);
  const { html, blockedHosts } = useMemo(() => renderMarkdownSafe(text, loadFrom), [text, loadFrom]);
  return (
    <>
      <div class={`md safe-html ${cls}`} data-chat-text={part ? undefined : ""} onClick={onLinkClick} dangerouslySetInnerHTML={{ __html: html }} />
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
    const result = (final: string) => renderer.result(final);
    // An empty text is the turn going away: what shows stays until the view goes.
    const stop = effect(() => {
      const value = text.value;
      if (value === "") return;
      renderer.update(value);
      // The kept message of this turn takes the rendering over (markdown.ts).
      offerLiveRendering(value, result);
    });
    return () => {
      stop();
      // The message's first render runs before this view's clean-up, or not at all.
      queueMicrotask(() => dropLiveRendering(result));
    };
  }, [text]);
  return <div ref={ref} class="md live safe-html" data-chat-text="live" aria-live="off" onClick={onLinkClick} />;
}
