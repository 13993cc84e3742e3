// The one sanitiser for every piece of outside Markdown or HTML the interface renders
// (notes' previews, chat messages). Outside text must not run script, and must not reach
// beyond the box it is shown in either:
// - no style elements or attributes and no classes of ours (the application's own
//   classes would give it fixed layers), so nothing is fixed, sticky or restyles the page;
// - no forms or form controls, no image maps, no frames, no SVG, no ids or names (which
//   would shadow globals and targets), no data-* or ARIA attributes, no roles;
// - only <a> carries an address to follow, so the link handler sees every one;
// - remote images and media keep no address until the person allows their host, so
//   opening a note or an answer fetches nothing from outside.
// Render the result inside an element with the class "safe-html", which confines
// layout and painting to that element (ui/theme.css).
import DOMPurify, { type Config } from "dompurify";

const ALLOWED_TAGS = [
  "a", "abbr", "b", "bdi", "bdo", "blockquote", "br", "caption", "cite", "code", "col", "colgroup",
  "dd", "del", "details", "dfn", "div", "dl", "dt", "em", "figcaption", "figure", "h1", "h2", "h3",
  "h4", "h5", "h6", "hr", "i", "img", "ins", "kbd", "li", "mark", "ol", "p", "pre", "q", "rp", "rt",
  "ruby", "s", "samp", "small", "span", "strong", "sub", "summary", "sup", "table", "tbody", "td",
  "tfoot", "th", "thead", "time", "tr", "u", "ul", "var", "wbr", "audio", "video", "source",
];

const ALLOWED_ATTR = [
  "href", "src", "alt", "title", "width", "height", "colspan", "rowspan", "scope", "start",
  "reversed", "open", "datetime", "lang", "dir", "controls", "loop", "muted", "poster",
  "class",
];

const CONFIG: Config = {
  ALLOWED_TAGS,
  ALLOWED_ATTR,
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  ALLOW_UNKNOWN_PROTOCOLS: false,
};

// Attributes that load something, per element.
const MEDIA_ATTRS: Record<string, readonly string[]> = {
  IMG: ["src"],
  VIDEO: ["src", "poster"],
  AUDIO: ["src"],
  SOURCE: ["src"],
};

// Marked's language marker on code blocks is the one class kept.
const KEPT_CLASS = /^language-[A-Za-z0-9_+#.-]{1,40}$/;

export type MediaUrl = { kind: "local" } | { kind: "remote"; host: string } | { kind: "refused" };

// How an image or media address from outside text is treated: data: and blob: addresses
// and addresses relative to the page are shown at once; http(s) addresses are remote
// and wait for the person's consent for their host; anything else is dropped.
export function classifyMediaUrl(raw: string, base = document.baseURI): MediaUrl {
  const value = raw.trim();
  if (/^(data|blob):/i.test(value)) return { kind: "local" };
  let url: URL;
  try {
    url = new URL(value, base);
  } catch {
    return { kind: "refused" };
  }
  // Compared by scheme and host: the page's own scheme has an opaque origin, as file: has.
  const page = new URL(base);
  if (url.protocol === page.protocol && url.host === page.host) return { kind: "local" };
  if (url.protocol === "http:" || url.protocol === "https:") return { kind: "remote", host: url.host };
  return { kind: "refused" };
}

export interface SanitizeOptions {
  // Hosts whose images and media the person allowed for this note or message.
  loadFrom?: ReadonlySet<string>;
}

export interface SafeHtml {
  html: string;
  // Hosts of remote images and media that were left unloaded, in order of appearance.
  blockedHosts: string[];
}

const purify = DOMPurify(window);
let pass: { loadFrom: ReadonlySet<string>; blocked: string[] } | null = null;

purify.addHook("uponSanitizeElement", (node, data) => {
  // A task-list checkbox becomes its mark as text, since no form control is kept.
  if (data.tagName === "input" && node instanceof Element && node.getAttribute("type") === "checkbox") {
    const mark = node.ownerDocument.createTextNode(node.hasAttribute("checked") ? "\u2611" : "\u2610");
    node.parentNode?.insertBefore(mark, node);
  }
});

purify.addHook("afterSanitizeAttributes", (node) => {
  if (!(node instanceof Element)) return;
  const tag = node.tagName;
  if (node.hasAttribute("class")) {
    const kept = tag === "CODE" ? (node.getAttribute("class") ?? "").split(/\s+/).filter((c) => KEPT_CLASS.test(c)) : [];
    if (kept.length) node.setAttribute("class", kept.join(" "));
    else node.removeAttribute("class");
  }
  if (tag === "A") {
    node.setAttribute("rel", "noopener noreferrer");
  } else if (node.hasAttribute("href")) {
    node.removeAttribute("href");
  }
  const attrs = MEDIA_ATTRS[tag];
  if (!attrs) {
    node.removeAttribute("src");
    node.removeAttribute("poster");
    return;
  }
  if (tag === "IMG" && !node.hasAttribute("alt")) node.setAttribute("alt", "");
  if (tag === "IMG" || tag === "VIDEO" || tag === "AUDIO") node.setAttribute("referrerpolicy", "no-referrer");
  let blockedHere: string | null = null;
  for (const name of attrs) {
    const value = node.getAttribute(name);
    if (value === null) continue;
    const kind = classifyMediaUrl(value);
    if (kind.kind === "local") continue;
    if (kind.kind === "remote" && pass?.loadFrom.has(kind.host)) continue;
    node.removeAttribute(name);
    if (kind.kind === "remote") {
      blockedHere ??= kind.host;
      if (pass && !pass.blocked.includes(kind.host)) pass.blocked.push(kind.host);
    }
  }
  if (blockedHere !== null) {
    // Our own marker class (outside text cannot set classes) and a tooltip for the
    // placeholder the image shows as.
    node.setAttribute("class", "remote-blocked");
    node.setAttribute("title", `Not loaded: from ${blockedHere}`);
  }
});

// Sanitises `html` with the one configuration; answers the HTML and the hosts whose
// images and media were held back.
export function sanitizeHtml(html: string, options: SanitizeOptions = {}): SafeHtml {
  pass = { loadFrom: options.loadFrom ?? new Set(), blocked: [] };
  try {
    const clean = purify.sanitize(html, CONFIG) as unknown as string;
    return { html: clean, blockedHosts: pass.blocked };
  } finally {
    pass = null;
  }
}

// The address a click inside rendered outside text would follow: the nearest <a> with
// an href (the only element the sanitiser leaves one on), or null.
export function linkAt(target: EventTarget | null): Element | null {
  return target instanceof Element ? target.closest("a[href]") : null;
}
