// The graph of the vault's notes: one node per Markdown note, one line per link between
// two notes, drawn with WebGL by sigma over a graphology graph and spread by ForceAtlas2 in
// a worker for a few seconds. A click on a node opens the note; the filter keeps the notes
// whose folder or name matches; the list beside the graph names the notes shown, so they
// are reachable by keyboard and screen reader too.
// ForceAtlas2 runs in a worker of our own (layout.worker.ts) for a bounded number of
// rounds, and the page applies each round's places in one update.
import Graph from "graphology";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import Sigma from "sigma";

import { executeCommand } from "../../bus/registry";
import { errorText, invoke, listen } from "../../host/ipc";
import { toast } from "../../shell/toast";
import { getString, KEYS, onKeyChange } from "../../store/keys";
import { Button, EmptyState, Spinner } from "../../ui";
import { buildGraph, matcher, nodeSize, type NoteNode } from "./graph";
import type { LayoutRequest, LayoutRound } from "./layout.worker";
import "./graph.css";

const LIST_LIMIT = 500;

function readVault(): string | null {
  const v = getString(KEYS.activeVault)?.trim();
  return v && v.startsWith("/") ? v : null;
}

// The theme's colours as the canvas needs them (resolved rgb() values).
function themeColors(el: HTMLElement): { node: string; edge: string; label: string; dim: string } {
  const probe = document.createElement("span");
  el.append(probe);
  const read = (v: string) => {
    probe.style.color = `var(${v})`;
    return getComputedStyle(probe).color;
  };
  // Lines in the secondary text colour at a third of its strength: visible on either
  // background without drowning the nodes.
  const dim = read("--text-secondary");
  const edge = dim.replace(/^rgba?\(([^,]+),([^,]+),([^,)]+)(?:,([^)]+))?\)$/, (_m, r, g, b, a) => `rgba(${r},${g},${b},${((a === undefined ? 1 : Number(a)) * 0.35).toFixed(2)})`);
  const colors = { node: read("--accent"), edge, label: read("--text"), dim };
  probe.remove();
  return colors;
}

type Loaded = { nodes: NoteNode[]; edges: { from: string; to: string }[] };

async function openNote(path: string): Promise<void> {
  try {
    await executeCommand("editor:open_file", { path });
  } catch (e) {
    toast.error(`Could not open ${path}: ${errorText(e)}`);
  }
}

function GraphView({ vault, data, filter }: { vault: string; data: Loaded; filter: string }) {
  const box = useRef<HTMLDivElement>(null);
  const sigma = useRef<Sigma | null>(null);
  const keep = useRef(matcher(filter));
  const filterRef = useRef(filter);
  filterRef.current = filter;
  const reducers = useRef<((filtering: boolean) => void) | null>(null);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const colors = themeColors(el);
    const graph = new Graph({ type: "undirected", multi: false, allowSelfLoops: false });
    for (const n of data.nodes) {
      graph.addNode(n.key, { x: n.x, y: n.y, size: nodeSize(n.degree), label: n.name, color: colors.node, path: n.path, rel: n.rel });
    }
    for (const e of data.edges) graph.addEdge(e.from, e.to, { color: colors.edge, size: 0.5 });
    let hovered: string | null = null;
    const renderer: Sigma = new Sigma(graph, el, {
      labelColor: { color: colors.label },
      labelFont: "system-ui, Cantarell, Inter, sans-serif",
      // Room for the names of the outermost notes.
      stagePadding: 48,
      labelSize: 12,
      // Every name in a small graph; in a large one the names of the larger nodes, more
      // of them as the view zooms in.
      labelRenderedSizeThreshold: data.nodes.length <= 300 ? 0 : 6,
      defaultEdgeColor: colors.edge,
      // While the view moves, large graphs draw only their nodes.
      hideEdgesOnMove: data.edges.length > 20000,
      hideLabelsOnMove: data.nodes.length > 2000,
      nodeReducer: null,
      edgeReducer: null,
    });
    // The reducers run for every node and line on each update, so they are set only while
    // a filter or a hovered node needs them.
    const nodeReducer = (node: string, attrs: Record<string, unknown>) => {
      const shown = keep.current(attrs as unknown as { rel: string });
      if (!shown) return { ...attrs, hidden: true };
      if (hovered === null) return attrs;
      if (node === hovered) return { ...attrs, highlighted: true, forceLabel: true };
      return graph.areNeighbors(node, hovered) ? { ...attrs, forceLabel: true } : { ...attrs, color: colors.dim, label: "" };
    };
    const edgeReducer = (edge: string, attrs: Record<string, unknown>) => {
      const [a, b] = graph.extremities(edge);
      const visible = keep.current(graph.getNodeAttributes(a) as { rel: string }) && keep.current(graph.getNodeAttributes(b) as { rel: string });
      if (!visible) return { ...attrs, hidden: true };
      if (hovered !== null && (a === hovered || b === hovered)) return { ...attrs, color: colors.node, size: 1 };
      return attrs;
    };
    let reducing = false;
    reducers.current = (filtering: boolean) => {
      const on = filtering || hovered !== null;
      if (!on && !reducing) return;
      reducing = on;
      renderer.setSetting("nodeReducer", on ? (nodeReducer as never) : null);
      renderer.setSetting("edgeReducer", on ? (edgeReducer as never) : null);
    };
    const filtering = () => filterRef.current.trim() !== "";
    if (filtering()) reducers.current(true);
    sigma.current = renderer;
    // Sigma drew the first frame in its constructor; the mark tells the tests and the
    // benchmark when it reached the screen.
    const shown = requestAnimationFrame(() => {
      el.dataset.renderedAt = String(performance.now());
      el.dataset.rendered = "true";
    });
    renderer.on("enterNode", ({ node }) => {
      hovered = node;
      el.style.cursor = "pointer";
      reducers.current?.(filtering());
    });
    renderer.on("leaveNode", () => {
      hovered = null;
      el.style.cursor = "";
      reducers.current?.(filtering());
    });
    renderer.on("clickNode", ({ node }) => void openNote(graph.getNodeAttribute(node, "path") as string));

    // Spread the graph in the worker: about 60 iterations in all, in a handful of rounds
    // on a large graph (each round redraws the whole graph once).
    let worker: Worker | null = null;
    if (graph.order > 1 && graph.size > 0) {
      const xy = new Float32Array(data.nodes.length * 2);
      data.nodes.forEach((n, i) => {
        xy[2 * i] = n.x;
        xy[2 * i + 1] = n.y;
      });
      const edges = new Uint32Array(data.edges.length * 2);
      data.edges.forEach((e, i) => {
        edges[2 * i] = Number(e.from);
        edges[2 * i + 1] = Number(e.to);
      });
      const iterationsPerRound = Math.max(5, Math.min(60, Math.round(400000 / (graph.order + graph.size))));
      const rounds = Math.ceil(60 / iterationsPerRound);
      try {
        worker = new Worker(new URL("./layout.worker.ts", import.meta.url));
        worker.onmessage = (e: MessageEvent<LayoutRound>) => {
          const places = e.data.xy;
          if (e.data.round === rounds - 1) el.dataset.layout = "done";
          graph.updateEachNodeAttributes((key, attrs) => {
            const i = Number(key);
            attrs.x = places[2 * i];
            attrs.y = places[2 * i + 1];
            return attrs;
          }, { attributes: ["x", "y"] });
        };
        worker.onerror = (e) => console.warn("graph layout failed", e.message);
        const request: LayoutRequest = { xy, edges, rounds, iterationsPerRound };
        worker.postMessage(request, [xy.buffer, edges.buffer]);
      } catch (e) {
        console.warn("graph layout unavailable", errorText(e));
      }
    }
    return () => {
      cancelAnimationFrame(shown);
      worker?.terminate();
      reducers.current = null;
      renderer.kill();
      sigma.current = null;
      delete el.dataset.rendered;
      delete el.dataset.layout;
    };
  }, [data, vault]);

  useEffect(() => {
    keep.current = matcher(filter);
    reducers.current?.(filter.trim() !== "");
    sigma.current?.refresh();
  }, [filter]);

  return <div ref={box} class="graph-canvas" data-nodes={data.nodes.length} data-edges={data.edges.length} aria-hidden="true" />;
}

function Loaded({ vault, data, onRefresh }: { vault: string; data: Loaded; onRefresh: () => void }) {
  const [filter, setFilter] = useState("");
  const shown = useMemo(() => {
    const keep = matcher(filter);
    return data.nodes.filter(keep).sort((a, b) => a.name.localeCompare(b.name));
  }, [data, filter]);
  return (
    <div class="graph-screen">
      <div class="graph-main">
        <div class="graph-toolbar">
          <input
            class="graph-filter"
            type="search"
            aria-label="Filter by folder or name"
            placeholder="Filter by folder or name"
            title="Words to find in the note's folder or name; a word ending in / keeps that folder"
            value={filter}
            onInput={(e) => setFilter(e.currentTarget.value)}
          />
          <span class="graph-count" aria-live="polite">
            {shown.length === data.nodes.length ? `${data.nodes.length} notes, ${data.edges.length} links` : `${shown.length} of ${data.nodes.length} notes`}
          </span>
          <Button small onClick={onRefresh}>
            Refresh
          </Button>
        </div>
        {data.nodes.length === 0 ? (
          <EmptyState title="No notes in this vault">Markdown notes and the links between them show here.</EmptyState>
        ) : (
          <GraphView vault={vault} data={data} filter={filter} />
        )}
      </div>
      <aside class="graph-list" aria-label="Notes in the graph">
        <h2 class="graph-list-title">Notes</h2>
        <ul>
          {shown.slice(0, LIST_LIMIT).map((n) => (
            <li key={n.key}>
              <button type="button" class="graph-note" title={n.rel} onClick={() => void openNote(n.path)}>
                <span class="graph-note-name">{n.name}</span>
                <span class="graph-note-links">{n.degree === 1 ? "1 link" : `${n.degree} links`}</span>
              </button>
            </li>
          ))}
        </ul>
        {shown.length > LIST_LIMIT ? <div class="graph-more">{shown.length - LIST_LIMIT} more: filter to narrow the list</div> : null}
      </aside>
    </div>
  );
}

export default function GraphScreen() {
  const [vault, setVault] = useState(readVault);
  const [state, setState] = useState<{ data: Loaded | null; error: string | null; loading: boolean }>({ data: null, error: null, loading: true });
  const [round, setRound] = useState(0);
  useEffect(() => onKeyChange((key) => key === KEYS.activeVault && setVault(readVault())), []);
  useEffect(() => {
    if (!vault) return;
    let live = true;
    setState((s) => ({ ...s, error: null, loading: true }));
    invoke("fs_link_graph", { vaultPath: vault }).then(
      (g) => live && setState({ data: buildGraph(g, vault), error: null, loading: false }),
      (e: unknown) => live && setState((s) => ({ data: s.data, error: errorText(e), loading: false })),
    );
    return () => {
      live = false;
    };
  }, [vault, round]);
  // Keep the graph in step with the disk, at most every few seconds: a new layout for
  // every keystroke saved elsewhere would never settle.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const stop = listen("fs:vault-changed", () => {
      clearTimeout(timer);
      timer = setTimeout(() => setRound((r) => r + 1), 3000);
    });
    return () => {
      stop();
      clearTimeout(timer);
    };
  }, []);

  if (!vault) return <EmptyState title="Open a vault folder">The graph shows the notes of the vault and their links.</EmptyState>;
  if (state.error && !state.data) {
    return (
      <div class="state-box error" role="alert">
        <div class="state-title">The graph could not be read</div>
        <div class="mono">{state.error}</div>
        <Button variant="primary" onClick={() => setRound((r) => r + 1)}>
          Retry
        </Button>
      </div>
    );
  }
  if (!state.data) return <Spinner label="Reading the links of the notes" />;
  return <Loaded vault={vault} data={state.data} onRefresh={() => setRound((r) => r + 1)} />;
}
