// What a terminal shows right now, as text: the visible rows and the cursor, for
// terminal:read_screen.

// The part of xterm's buffer this reads (IBuffer), so tests can pass a plain object.
export interface BufferLike {
  readonly viewportY: number;
  readonly baseY: number;
  readonly cursorX: number;
  readonly cursorY: number;
  getLine(y: number): { translateToString(trimRight?: boolean): string } | undefined;
}

export interface ScreenText {
  lines: string[];
  cursor: { row: number; col: number };
}

// The visible rows top to bottom, each without trailing spaces, blank rows after the last
// non-blank one left out; the cursor 0-based from the top visible row (the cursor lives
// on the bottom page, so while the view is scrolled back its row can lie below the view).
export function screenText(buffer: BufferLike, rows: number): ScreenText {
  const lines: string[] = [];
  for (let y = buffer.viewportY; y < buffer.viewportY + rows; y++) {
    lines.push(buffer.getLine(y)?.translateToString(true).replace(/\s+$/, "") ?? "");
  }
  while (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
  return {
    lines,
    cursor: { row: buffer.baseY + buffer.cursorY - buffer.viewportY, col: buffer.cursorX },
  };
}

// The find bar's count: "3 of 12"; when there are more matches than are highlighted the
// search cannot say which one is current.
export function resultText(results: { index: number; count: number } | null): string {
  if (results === null) return "";
  if (results.count === 0) return "No results";
  if (results.index < 0) return `${results.count}+ matches`;
  return `${results.index + 1} of ${results.count}`;
}
