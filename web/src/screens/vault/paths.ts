// Path arithmetic for the vault, done in the page: POSIX paths only (the native side
// has already turned WSL and drive paths into Linux paths by the time they reach us).

// Collapses "//", "." and ".." without touching the disk. ".." above the root stays at
// the root, as the kernel does. Relative input stays relative.
export function normalizePath(path: string): string {
  const absolute = path.startsWith("/");
  const out: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (out.length > 0 && out[out.length - 1] !== "..") out.pop();
      else if (!absolute) out.push("..");
      continue;
    }
    out.push(part);
  }
  const joined = out.join("/");
  return absolute ? `/${joined}` : joined || ".";
}

export function joinPath(dir: string, name: string): string {
  if (name.startsWith("/")) return name;
  return dir.endsWith("/") ? dir + name : `${dir}/${name}`;
}

export function baseName(path: string): string {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, "") : path;
  const i = trimmed.lastIndexOf("/");
  return i < 0 ? trimmed : trimmed.slice(i + 1);
}

export function dirName(path: string): string {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, "") : path;
  const i = trimmed.lastIndexOf("/");
  if (i < 0) return ".";
  return i === 0 ? "/" : trimmed.slice(0, i);
}

// True when `path` is `root` itself or lies below it; both must be normalised absolute
// paths. "/vault-old" is not inside "/vault".
export function isInside(root: string, path: string): boolean {
  if (root === "/") return path.startsWith("/");
  return path === root || path.startsWith(`${root}/`);
}

// The vault-relative form of a path inside the vault ("" for the root itself).
export function relativeTo(root: string, path: string): string {
  if (path === root) return "";
  return path.slice(root === "/" ? 1 : root.length + 1);
}

// Resolves a path a caller gave relative to the vault (or absolute) lexically. Answers
// null when the result leaves the vault.
export function resolveLexically(root: string, path: string): string | null {
  const base = normalizePath(root);
  const full = normalizePath(path.startsWith("/") ? path : joinPath(base, path));
  return isInside(base, full) ? full : null;
}

export function extensionOf(name: string): string {
  const base = baseName(name);
  const dot = base.lastIndexOf(".");
  return dot <= 0 ? "" : base.slice(dot + 1).toLowerCase();
}

export type FileKind = "markdown" | "image" | "text";

const IMAGE_TYPES: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  bmp: "image/bmp",
  ico: "image/x-icon",
  svg: "image/svg+xml",
  avif: "image/avif",
};

export function imageMediaType(name: string): string | null {
  return IMAGE_TYPES[extensionOf(name)] ?? null;
}

export function fileKind(name: string): FileKind {
  const ext = extensionOf(name);
  if (ext === "md" || ext === "markdown" || ext === "mdx") return "markdown";
  if (imageMediaType(name) !== null) return "image";
  return "text";
}

// The editor's language for a file name; the editor chunk maps these to CodeMirror modes.
export type LanguageId = "markdown" | "javascript" | "typescript" | "jsx" | "tsx" | "json" | "python" | "cpp" | "yaml" | "shell" | "plain";

const LANGUAGES: Record<string, LanguageId> = {
  md: "markdown",
  markdown: "markdown",
  mdx: "markdown",
  js: "javascript",
  mjs: "javascript",
  cjs: "javascript",
  jsx: "jsx",
  ts: "typescript",
  mts: "typescript",
  cts: "typescript",
  tsx: "tsx",
  json: "json",
  jsonc: "json",
  py: "python",
  pyi: "python",
  c: "cpp",
  h: "cpp",
  cc: "cpp",
  cpp: "cpp",
  cxx: "cpp",
  hpp: "cpp",
  hh: "cpp",
  hxx: "cpp",
  yaml: "yaml",
  yml: "yaml",
  sh: "shell",
  bash: "shell",
  zsh: "shell",
};

const SHELL_NAMES = new Set([".bashrc", ".bash_profile", ".profile", ".zshrc", ".zprofile", "PKGBUILD"]);

export function languageFor(name: string): LanguageId {
  if (SHELL_NAMES.has(baseName(name))) return "shell";
  return LANGUAGES[extensionOf(name)] ?? "plain";
}

// A name the user typed for a new file or folder: one path component, no separators.
export function validEntryName(name: string): string | null {
  const trimmed = name.trim();
  if (trimmed === "") return "The name is empty";
  if (trimmed === "." || trimmed === "..") return "That name is reserved";
  if (trimmed.includes("/")) return "A name cannot contain '/'";
  if (trimmed.includes("\0")) return "A name cannot contain a null character";
  return null;
}

// A free name in a folder for a copied entry: "notes.md", then "notes 2.md", "notes 3.md".
export function uniqueName(name: string, taken: ReadonlySet<string>): string {
  if (!taken.has(name)) return name;
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : "";
  for (let n = 2; ; n++) {
    const candidate = `${stem} ${n}${ext}`;
    if (!taken.has(candidate)) return candidate;
  }
}
