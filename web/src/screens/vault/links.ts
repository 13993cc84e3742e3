// Links inside a note's preview: what a clicked address means (a heading of this note,
// another note of the vault by relative path or by [[wiki name]], or an outside address),
// and the Markdown extension that turns [[Note name#heading|label]] into a link.
import { Marked, type TokenizerAndRendererExtension } from "marked";

import { useAnchoredRules } from "../../ui/markdown-rules";
import { baseName, dirName, isInside, normalizePath } from "./paths";

export type LinkTarget =
  | { kind: "anchor"; heading: string }
  | { kind: "note"; path: string; heading: string | null }
  | { kind: "wiki"; name: string; heading: string | null }
  | { kind: "external"; url: string }
  | { kind: "refused"; reason: string };

// Wiki links are rendered with this fragment so that the sanitiser keeps the address (a
// relative one) and the click handler recognises them; a heading's fragment is a slug,
// which never holds ":".
const WIKI = "#wiki:";

function decode(text: string): string | null {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

// What `href`, found in the note at `notePath` of `vault`, points to.
export function resolveLink(href: string, notePath: string, vault: string): LinkTarget {
  const raw = href.trim();
  if (raw.startsWith(WIKI)) {
    const [name, heading] = raw.slice(WIKI.length).split("/");
    const n = decode(name ?? "");
    if (!n) return { kind: "refused", reason: "The link names no note" };
    const h = heading === undefined ? null : decode(heading);
    return { kind: "wiki", name: n, heading: h || null };
  }
  if (raw.startsWith("#")) return { kind: "anchor", heading: decode(raw.slice(1)) ?? raw.slice(1) };
  if (/^(https?|mailto):/i.test(raw)) return { kind: "external", url: raw };
  if (/^[a-z][a-z0-9+.-]*:/i.test(raw) || raw.startsWith("//")) return { kind: "refused", reason: `Links of this kind are not opened: ${raw}` };
  const hash = raw.indexOf("#");
  const beforeHash = hash >= 0 ? raw.slice(0, hash) : raw;
  const query = beforeHash.indexOf("?");
  const pathPart = decode(query >= 0 ? beforeHash.slice(0, query) : beforeHash);
  const heading = hash >= 0 ? decode(raw.slice(hash + 1)) || null : null;
  if (pathPart === null) return { kind: "refused", reason: `The link does not decode: ${raw}` };
  if (pathPart === "") return heading ? { kind: "anchor", heading } : { kind: "refused", reason: "The link is empty" };
  // "/x" is taken from the vault's top, anything else from the note's folder.
  const full = normalizePath(pathPart.startsWith("/") ? `${vault}/${pathPart}` : `${dirName(notePath)}/${pathPart}`);
  if (!isInside(vault, full) || full === vault) return { kind: "refused", reason: "The link leads outside the vault" };
  return { kind: "note", path: full, heading };
}

// The file a [[name]] link means among candidate files: the one whose name without its
// extension is `name` (letter case aside), Markdown first, then the shortest path.
export function pickWikiTarget(name: string, candidates: readonly string[]): string | null {
  const want = name.trim().toLowerCase();
  const stem = (p: string) => {
    const b = baseName(p);
    const dot = b.lastIndexOf(".");
    return (dot > 0 ? b.slice(0, dot) : b).toLowerCase();
  };
  const isMd = (p: string) => /\.(md|markdown)$/i.test(p);
  const hits = candidates.filter((p) => stem(p) === want || baseName(p).toLowerCase() === want);
  hits.sort((a, b) => Number(isMd(b)) - Number(isMd(a)) || a.length - b.length || (a < b ? -1 : 1));
  return hits[0] ?? null;
}

// The slug a heading is found by: lower case, letters, digits and "-", spaces as "-".
export function slug(text: string): string {
  return text
    .trim()
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s_-]/gu, "")
    .replace(/\s+/g, "-");
}

const escapeHtml = (s: string) => s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

export function wikiHref(name: string, heading: string | null): string {
  return `${WIKI}${encodeURIComponent(name)}${heading ? `/${encodeURIComponent(heading)}` : ""}`;
}

const wikiLink: TokenizerAndRendererExtension = {
  name: "wikiLink",
  level: "inline",
  start: (src) => {
    const i = src.indexOf("[[");
    return i < 0 ? undefined : i;
  },
  tokenizer(src) {
    const m = /^\[\[([^[\]|#\n]+)(?:#([^[\]|\n]*))?(?:\|([^[\]\n]+))?\]\]/.exec(src);
    if (!m) return undefined;
    const name = m[1]!.trim();
    const heading = m[2]?.trim() || null;
    return { type: "wikiLink", raw: m[0], name, heading, label: m[3]?.trim() || (heading ? `${name} › ${heading}` : name) };
  },
  renderer(token) {
    return `<a href="${escapeHtml(wikiHref(token.name as string, token.heading as string | null))}">${escapeHtml(token.label as string)}</a>`;
  },
};

// The Markdown renderer of the preview: GitHub's flavour plus wiki links.
useAnchoredRules();
export const markdown = new Marked({ gfm: true, extensions: [wikiLink] });
