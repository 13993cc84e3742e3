// Sanitised Markdown: the parts of a turn, and a message's text (live or kept).
import { effect, type ReadonlySignal } from "@preact/signals";
import { useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";

import { bridge } from "../../bridge";
import { LiveMarkdownRenderer } from "./live-markdown";
import { markdownWorker } from "./markdown-offthread";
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

// A paragraph of a turn before its final text: remote images wait for the person's click
// on their host.
export function Markdown({ text }: { text: string }) {
  const [loadFrom, allow] = useLoadFrom(text);
  const { html, blockedHosts } = useMemo(() => renderMarkdownSafe(text, loadFrom), [text, loadFrom]);
  return (
    <>
      <div class="md safe-html" onClick={onLinkClick} dangerouslySetInnerHTML={{ __html: html }} />
      <RemoteMediaBar hosts={blockedHosts} onLoad={allow} />
    </>
  );
}

// The text of a chat message, live or kept. While its turn runs it follows the growing
// text (live-markdown.ts renders only what changed); when the turn ends and becomes its
// message, the same element stays and keeps what it shows, which is already the whole
// text's rendering: the engine neither parses nor lays out a long answer again.
export function ChatText({ text, live }: { text: string; live?: ReadonlySignal<string> }) {
  const ref = useRef<HTMLDivElement>(null);
  const renderer = useRef<LiveMarkdownRenderer | null>(null);
  // What the element shows when it is kept: the text and the hosts allowed to load images.
  const shown = useRef<string | null>(null);
  const [blocked, setBlocked] = useState<readonly string[]>([]);
  const [loadFrom, allow] = useLoadFrom(live ? null : text);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !live) return;
    shown.current = null;
    const r = (renderer.current ??= new LiveMarkdownRenderer(el, undefined, undefined, markdownWorker));
    // An empty text is the turn going away: what shows stays.
    return effect(() => {
      const value = live.value;
      if (value !== "") r.update(value);
    });
  }, [live]);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || live) return;
    const wanted = `${[...loadFrom].sort().join(" ")}\n${text}`;
    if (shown.current === wanted) return;
    shown.current = wanted;
    const r = renderer.current;
    renderer.current = null;
    // The running turn's rendering becomes the message's (the same as rendering it whole).
    const rendered = r && loadFrom.size === 0 ? r.result(text) : null;
    const { html, blockedHosts } = rendered ?? renderMarkdownSafe(text, loadFrom);
    if (!rendered) el.innerHTML = html;
    setBlocked((old) => (old.join(" ") === blockedHosts.join(" ") ? old : blockedHosts));
  }, [live, text, loadFrom]);

  return (
    <>
      <div
        ref={ref}
        class="md safe-html"
        data-chat-text={live ? "live" : ""}
        aria-live={live ? "off" : undefined}
        onClick={onLinkClick}
      />
      <RemoteMediaBar hosts={live ? [] : blocked} onLoad={allow} />
    </>
  );
}
