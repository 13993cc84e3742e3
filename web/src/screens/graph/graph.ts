// The graph screen's data, without the renderer: the link graph as the native index
// answers it, turned into nodes with a starting place, a size from their links, and the
// filter by folder or name.
import type { LinkGraph } from "../../host/commands";

export interface NoteNode {
  key: string;
  path: string;
  name: string;
  rel: string; // the path relative to the vault
  degree: number;
  x: number;
  y: number;
}

export interface NoteEdge {
  from: string;
  to: string;
}

// Nodes on a sunflower spiral (evenly spread, the same every time), the most linked in
// the middle, so the first frame already shows the shape before the layout runs.
export function buildGraph(data: LinkGraph, vault: string): { nodes: NoteNode[]; edges: NoteEdge[] } {
  const prefix = vault.endsWith("/") ? vault : `${vault}/`;
  const degree = new Array<number>(data.nodes.length).fill(0);
  const edges: NoteEdge[] = [];
  const seen = new Set<string>();
  for (const [a, b] of data.edges) {
    if (a === b || !data.nodes[a] || !data.nodes[b]) continue;
    const id = a < b ? `${a}-${b}` : `${b}-${a}`;
    if (seen.has(id)) continue; // one line between two notes, whichever links which
    seen.add(id);
    degree[a]!++;
    degree[b]!++;
    edges.push({ from: String(a), to: String(b) });
  }
  const order = data.nodes.map((_, i) => i).sort((a, b) => degree[b]! - degree[a]! || a - b);
  const golden = Math.PI * (3 - Math.sqrt(5));
  const nodes: NoteNode[] = new Array(data.nodes.length);
  order.forEach((i, rank) => {
    const n = data.nodes[i]!;
    const r = Math.sqrt(rank + 0.5);
    nodes[i] = {
      key: String(i),
      path: n.path,
      name: n.name,
      rel: n.path.startsWith(prefix) ? n.path.slice(prefix.length) : n.path,
      degree: degree[i]!,
      x: r * Math.cos(rank * golden),
      y: r * Math.sin(rank * golden),
    };
  });
  return { nodes, edges };
}

// A filter typed by the person: every word must occur in the note's path relative to the
// vault (its folders and its name), letter case aside; "projects/" keeps one folder.
export function matcher(filter: string): (node: Pick<NoteNode, "rel">) => boolean {
  const words = filter.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return () => true;
  return (node) => {
    const rel = node.rel.toLowerCase();
    return words.every((w) => (w.endsWith("/") ? rel.startsWith(w) || rel.includes(`/${w}`) : rel.includes(w)));
  };
}

export function nodeSize(degree: number): number {
  return Math.min(14, 3 + Math.sqrt(degree) * 1.5);
}
