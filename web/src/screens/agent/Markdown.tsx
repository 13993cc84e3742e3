// Sanitised Markdown. The live variant re-renders at most once per frame, however fast
// deltas arrive, and writes the HTML straight into its element.
import { useEffect, useMemo, useRef } from "preact/hooks";

import { bridge } from "../../bridge";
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

export function LiveMarkdown({ text }: { text: string }) {
  const ref = useRef<HTMLDivElement>(null);
  const latest = useRef(text);
  const frame = useRef<number | null>(null);
  latest.current = text;
  useEffect(() => {
    if (frame.current !== null) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      if (ref.current) ref.current.innerHTML = renderMarkdown(latest.current);
    });
  }, [text]);
  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current);
    },
    [],
  );
  return <div ref={ref} class="md live" data-chat-text="live" aria-live="off" onClick={onLinkClick} />;
}
