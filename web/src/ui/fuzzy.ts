// Fuzzy matching for pickers: the query's characters must appear in the text in order (case
// ignored, spaces in the query ignored). A match scores higher when its characters are
// consecutive, start words or the text, and when the text is short; the matched positions
// are answered for highlighting.

export interface FuzzyMatch {
  score: number;
  // Indexes into the text of the matched characters, ascending.
  positions: number[];
}

const WORD_START = 8;
const CONSECUTIVE = 6;
const TEXT_START = 12;
const GAP = 1;

function isWordStart(text: string, i: number): boolean {
  if (i === 0) return true;
  const prev = text[i - 1]!;
  const here = text[i]!;
  if (/[\s_\-:./\\(),'"]/.test(prev)) return true;
  // camelCase humps
  return prev === prev.toLowerCase() && here !== here.toLowerCase();
}

// The best match of `query` in `text`, or null when the characters do not all appear in
// order. An empty query matches everything with score 0.
export function fuzzyMatch(query: string, text: string): FuzzyMatch | null {
  const q = query.replace(/\s+/g, "").toLowerCase();
  if (q.length === 0) return { score: 0, positions: [] };
  const t = text.toLowerCase();
  const n = t.length;
  const m = q.length;
  if (m > n) return null;
  // best[i][j]: the best score of matching q[0..i] with q[i] at t[j]; from[i][j] the
  // position of q[i-1] in that match. Dynamic programming over (query, text) positions,
  // which is small for palette-sized texts.
  const NONE = -Infinity;
  const best: Float64Array[] = [];
  const from: Int32Array[] = [];
  for (let i = 0; i < m; i++) {
    const row = new Float64Array(n).fill(NONE);
    const back = new Int32Array(n).fill(-1);
    const c = q[i];
    // Running maximum over k < j - 1 of best[i-1][k] - gap penalty, kept with its index.
    let runBest = NONE;
    let runIdx = -1;
    for (let j = 0; j < n; j++) {
      if (i > 0 && j >= 2) {
        const k = j - 2;
        const prev = best[i - 1]![k]!;
        // A gap costs by its length: compare as if every candidate ended here.
        if (prev !== NONE && prev + k * GAP > runBest) {
          runBest = prev + k * GAP;
          runIdx = k;
        }
      }
      if (t[j] !== c) continue;
      const bonus = (isWordStart(text, j) ? WORD_START : 0) + (j === 0 ? TEXT_START : 0);
      if (i === 0) {
        row[j] = bonus - j * 0.1;
        continue;
      }
      let score = NONE;
      let idx = -1;
      const adjacent = j >= 1 ? best[i - 1]![j - 1]! : NONE;
      if (adjacent !== NONE) {
        score = adjacent + CONSECUTIVE;
        idx = j - 1;
      }
      if (runBest !== NONE) {
        const gapped = runBest - (j - 1) * GAP;
        if (gapped > score) {
          score = gapped;
          idx = runIdx;
        }
      }
      if (score === NONE) continue;
      row[j] = score + bonus;
      back[j] = idx;
    }
    best.push(row);
    from.push(back);
  }
  let end = -1;
  let top = NONE;
  const last = best[m - 1]!;
  for (let j = 0; j < n; j++) {
    if (last[j]! > top) {
      top = last[j]!;
      end = j;
    }
  }
  if (end < 0) return null;
  const positions = new Array<number>(m);
  for (let i = m - 1, j = end; i >= 0; i--) {
    positions[i] = j;
    j = from[i]![j]!;
  }
  // Shorter texts rank first among equal matches.
  return { score: top - n * 0.01, positions };
}

export interface HighlightPart {
  text: string;
  match: boolean;
}

// Splits a text into runs of matched and unmatched characters.
export function highlightParts(text: string, positions: readonly number[]): HighlightPart[] {
  const hit = new Set(positions);
  const parts: HighlightPart[] = [];
  for (let i = 0; i < text.length; i++) {
    const match = hit.has(i);
    const last = parts[parts.length - 1];
    if (last && last.match === match) last.text += text[i];
    else parts.push({ text: text[i]!, match });
  }
  return parts;
}
