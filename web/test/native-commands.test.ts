// @vitest-environment node
// The TypeScript map of native commands (src/host/commands.ts) against the native command
// table: the rows that src/lib/subsystems.cpp adds from each module, and the host's own
// commands. A command or argument key renamed on one side only fails here.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const repo = join(__dirname, "..", "..");
const read = (rel: string) => readFileSync(join(repo, rel), "utf8");

// --- TypeScript: the Commands interface, name -> argument keys ---------------------------

// The text between an opening bracket at `start` and its partner.
function balanced(text: string, start: number): string {
  const open = text[start]!;
  const close = ({ "<": ">", "{": "}", "(": ")" } as Record<string, string>)[open]!;
  let depth = 0;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (c === "=" && text[i + 1] === ">") {
      i++; // an arrow inside a type is not a closing bracket
      continue;
    }
    if (c === open) depth++;
    else if (c === close && --depth === 0) return text.slice(start + 1, i);
  }
  throw new Error(`unbalanced ${open} at ${start}`);
}

// Keys of the top level of an object type's body ("a: string; b?: { c: number }").
function topLevelKeys(body: string): string[] {
  const keys: string[] = [];
  let depth = 0;
  let token = "";
  for (const c of body) {
    if ("{<([".includes(c)) depth++;
    else if ("}>)]".includes(c)) depth--;
    if (depth === 0 && /[\w?:]/.test(c)) token += c;
    else token = "";
    const m = /^(\w+)\??:$/.exec(token);
    if (m && depth === 0) {
      keys.push(m[1]!);
      token = "";
    }
  }
  return keys;
}

function tsCommands(source: string): Map<string, string[]> {
  const start = source.indexOf("export interface Commands {");
  const body = balanced(source, source.indexOf("{", start));
  const out = new Map<string, string[]>();
  for (const m of body.matchAll(/(\w+): Cmd</g)) {
    const args = balanced(body, m.index + m[0].length - 1);
    const first = args.trimStart();
    out.set(m[1]!, first.startsWith("{") ? topLevelKeys(balanced(first, 0)) : []);
  }
  return out;
}

// The snake_case twins the bridge sends beside a camelCase key are not read natively.
const snake = (k: string) => k.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
const withoutTwins = (keys: string[]) => keys.filter((k) => !(k.includes("_") && keys.some((o) => o !== k && snake(o) === k)));

// --- C++: the module rows, name -> keys read by the row and the helpers it calls ----------

const ROW = /(?:CommandRow\s*\{|push_back\(\s*\{|\badd\(\s*)\s*"([a-z][a-z0-9_]*)"/g;
const KEY = /\.(?:required|optional)\s*<.*?>\s*\(\s*"(\w+)"/g;

function moduleSources(subsystems: string): string {
  const folders = new Set([...subsystems.matchAll(/#include "(\w+)\/\w+\.h"/g)].map((m) => m[1]!).filter((f) => f !== "lib"));
  let text = "";
  for (const folder of folders) {
    for (const f of readdirSync(join(repo, "src", folder)).filter((n) => n.endsWith(".cpp")).sort()) {
      text += `\n// ${folder}/${f}\n${read(join("src", folder, f))}`;
    }
  }
  return text;
}

// The body of a free function defined in `text`, or null.
function functionBody(text: string, name: string): string | null {
  const def = new RegExp(`^[^\\n;()]*\\b${name}\\s*\\([^;{]*\\)\\s*(?:const\\s*)?(?:->\\s*[^{;]+)?\\{`, "m").exec(text);
  return def ? balanced(text, def.index + def[0].length - 1) : null;
}

function keysRead(text: string, body: string, seen = new Set<string>()): Set<string> {
  const keys = new Set([...body.matchAll(KEY)].map((m) => m[1]!));
  for (const call of body.matchAll(/\b([a-z_][a-z0-9_]*)\s*\(/g)) {
    const name = call[1]!;
    if (seen.has(name)) continue;
    seen.add(name);
    const inner = functionBody(text, name);
    if (inner) for (const k of keysRead(text, inner, seen)) keys.add(k);
  }
  return keys;
}

function nativeRows(subsystems: string): Map<string, Set<string>> {
  const text = moduleSources(subsystems);
  const starts = [...text.matchAll(ROW)];
  const out = new Map<string, Set<string>>();
  starts.forEach((m, i) => {
    let end = starts[i + 1]?.index ?? text.length;
    const ret = text.indexOf("return rows;", m.index);
    if (ret >= 0 && ret < end) end = ret;
    out.set(m[1]!, keysRead(text, text.slice(m.index + m[0].length, end)));
  });
  return out;
}

// --- the checks ----------------------------------------------------------------------------

const ts = tsCommands(read("web/src/host/commands.ts"));
const rows = nativeRows(read("src/lib/subsystems.cpp"));
const hostSources = readdirSync(join(repo, "src", "host"))
  .filter((n) => n.endsWith(".cpp"))
  .map((n) => read(join("src", "host", n)))
  .join("\n");
// The host's rows name each command beside whether the page may call it: {"host_x", true, ...}.
const hostGranted = new Set([...hostSources.matchAll(/\{\s*"(host_\w+)"\s*,\s*true\b/g)].map((m) => m[1]!));

describe("the TypeScript command map against the native command table", () => {
  it("names every module command the native table has, and no other", () => {
    const mine = [...ts.keys()].filter((n) => !n.startsWith("host_")).sort();
    expect(mine).toEqual([...rows.keys()].sort());
    expect(mine.length).toBeGreaterThanOrEqual(39);
  });

  it("sends the argument keys each native row reads", () => {
    const mismatches: string[] = [];
    for (const [name, keys] of ts) {
      const native = rows.get(name);
      if (!native) continue;
      const sent = withoutTwins(keys).sort();
      const read = [...native].sort();
      if (sent.join() !== read.join()) mismatches.push(`${name}: TypeScript sends {${sent.join(", ")}}, the native row reads {${read.join(", ")}}`);
    }
    expect(mismatches).toEqual([]);
  });

  it("names host commands the host grants, with keys the host reads", () => {
    const missing: string[] = [];
    for (const [name, keys] of ts) {
      if (!name.startsWith("host_")) continue;
      if (!hostGranted.has(name)) missing.push(name);
      for (const k of keys) if (!hostSources.includes(`"${k}"`)) missing.push(`${name}.${k}`);
    }
    expect(missing).toEqual([]);
  });
});
