// The interface's layers as a lint rule. A module under src/ may import its own folder and
// the layers below its own, never a layer above, and no screen imports another screen:
//
//   host, store, ui  <  bridge, bus, runtime  <  shell  <  screens  <  main (src/*.tsx)
//
// Imports are resolved against the importing file, so "./store" inside a screen is that
// screen's own module, not the store layer. Packages are not checked.
import path from "node:path";

export const LAYERS = [["host", "store", "ui"], ["bridge", "bus", "runtime"], ["shell"], ["screens"]];
const MAIN = LAYERS.length;

const levelOf = (folder) => {
  const i = LAYERS.findIndex((names) => names.includes(folder));
  return i < 0 ? MAIN : i;
};

// The layer of a path relative to src/: its level, folder, and for screens the screen.
export function layerOf(rel) {
  const parts = rel.split("/");
  const folder = parts.length > 1 || levelOf(parts[0]) < MAIN ? parts[0] : "main";
  const level = levelOf(folder);
  const screen = folder === "screens" && parts.length > 2 ? parts[1] : null;
  return { level, folder, screen };
}

const ORDER = LAYERS.map((names) => names.join(", ")).concat("main").join(" < ");

// The complaint for an import of `target` from `source` (both relative to src/), or null.
export function layerViolation(source, target) {
  const from = layerOf(source);
  const to = layerOf(target);
  if (to.level > from.level) {
    return `${from.folder}/ may not import ${to.folder}/ (${target}): layers run ${ORDER}`;
  }
  if (from.screen && to.screen && from.screen !== to.screen) {
    return `screens/${from.screen} may not import screens/${to.screen} (${target}): no screen imports another screen`;
  }
  return null;
}

// exceptions: [[source file, target prefix], ...], both relative to src/.
export function layersPlugin({ srcDir, exceptions = [] }) {
  const excused = (source, target) => exceptions.some(([file, prefix]) => source === file && target.startsWith(prefix));
  return {
    rules: {
      layers: {
        meta: { type: "problem", schema: [], docs: { description: "imports follow the interface's layers" } },
        create(context) {
          const file = path.relative(srcDir, context.filename).split(path.sep).join("/");
          if (file.startsWith("..")) return {};
          const check = (node) => {
            const source = node?.type === "Literal" ? node.value : null;
            if (typeof source !== "string" || !source.startsWith(".")) return;
            const target = path.posix.normalize(path.posix.join(path.posix.dirname(file), source));
            if (target.startsWith("..") || excused(file, target)) return;
            const message = layerViolation(file, target);
            if (message) context.report({ node, message });
          };
          return {
            ImportDeclaration: (n) => check(n.source),
            ExportNamedDeclaration: (n) => check(n.source),
            ExportAllDeclaration: (n) => check(n.source),
            ImportExpression: (n) => check(n.source),
          };
        },
      },
    },
  };
}
