// Spreads the graph of notes with ForceAtlas2 off the page's thread: the page sends the
// starting places and the links, the worker answers the places after each round of
// iterations, and the page draws them in one update per round (a per-iteration update
// of 10,000 nodes would keep the page's thread busy and the view stuttering).
import Graph from "graphology";
import forceAtlas2 from "graphology-layout-forceatlas2";

export interface LayoutRequest {
  xy: Float32Array; // x0, y0, x1, y1, ...
  edges: Uint32Array; // from0, to0, from1, to1, ...
  rounds: number;
  iterationsPerRound: number;
}

export interface LayoutRound {
  round: number;
  xy: Float32Array;
}

self.onmessage = (e: MessageEvent<LayoutRequest>) => {
  const { xy, edges, rounds, iterationsPerRound } = e.data;
  const count = xy.length / 2;
  const graph = new Graph({ type: "undirected", multi: false, allowSelfLoops: false });
  for (let i = 0; i < count; i++) graph.addNode(i, { x: xy[2 * i], y: xy[2 * i + 1] });
  for (let i = 0; i < edges.length; i += 2) graph.mergeEdge(edges[i]!, edges[i + 1]!);
  const settings = { ...forceAtlas2.inferSettings(graph), barnesHutOptimize: count > 500 };
  for (let round = 0; round < rounds; round++) {
    forceAtlas2.assign(graph, { iterations: iterationsPerRound, settings });
    const out = new Float32Array(count * 2);
    graph.forEachNode((key, a) => {
      const i = Number(key);
      out[2 * i] = a.x as number;
      out[2 * i + 1] = a.y as number;
    });
    (self as unknown as Worker).postMessage({ round, xy: out } satisfies LayoutRound, [out.buffer]);
  }
};
