import { describe, expect, it } from "vitest";
import { BOTTOM, FRAME_W, MARGIN, TOP, cascadePosition, clampPosition, fitsFloating, frameHeight, showsDocked } from "./floating";

const inside = (p: { x: number; y: number }, vp: { width: number; height: number }) =>
  p.x >= 0 && p.y >= TOP && p.x + FRAME_W <= vp.width && p.y + frameHeight(vp) <= vp.height - BOTTOM;

describe("floating frames stay inside the window", () => {
  it.each([
    [1280, 800],
    [1920, 1080],
    [1024, 640],
    [800, 600],
    [420, 360],
    [3840, 2160],
  ])("a cascade of 40 frames in %ix%i", (width, height) => {
    const vp = { width, height };
    expect(fitsFloating(vp)).toBe(true);
    const seen = new Set<string>();
    for (let k = 0; k < 40; k++) {
      const p = cascadePosition(k, vp);
      expect(inside(p, vp), `frame ${k} at ${p.x},${p.y}`).toBe(true);
      seen.add(`${p.x},${p.y}`);
    }
    // Where there is room, six forms open at six different places.
    const first = new Set(Array.from({ length: 6 }, (_, k) => JSON.stringify(cascadePosition(k, vp))));
    expect(first.size).toBe(width >= 1024 ? 6 : first.size);
    if (width >= 800) expect(seen.size).toBeGreaterThan(1);
  });

  it("wraps the cascade before a frame would cross the bottom edge", () => {
    const vp = { width: 1280, height: 800 };
    const ys = Array.from({ length: 12 }, (_, k) => cascadePosition(k, vp).y);
    const top = TOP + MARGIN;
    expect(ys[0]).toBe(top);
    // Back at the top at least once, never below the last row that fits.
    expect(ys.slice(1).includes(top)).toBe(true);
    expect(Math.max(...ys)).toBeLessThanOrEqual(800 - BOTTOM - MARGIN - frameHeight(vp));
  });

  it.each([
    [{ x: -50, y: -50 }, { x: MARGIN, y: TOP + MARGIN }],
    [{ x: 5000, y: 5000 }, { x: 1280 - MARGIN - FRAME_W, y: 800 - BOTTOM - MARGIN - frameHeight({ width: 1280, height: 800 }) }],
    [{ x: 300, y: 200 }, { x: 300, y: 200 }],
  ])("draws a stored position %j inside the window at %j", (stored, drawn) => {
    expect(clampPosition(stored, { width: 1280, height: 800 })).toEqual(drawn);
  });

  it.each([
    [{ width: 1280, height: 800 }, false, false],
    [{ width: 1280, height: 800 }, true, true],
    [{ width: 390, height: 800 }, false, true],
    [{ width: 1280, height: 300 }, false, true],
  ])("in %j a frame docked by choice (%s) shows docked: %s", (vp, docked, expected) => {
    expect(showsDocked({ docked }, vp)).toBe(expected);
  });
});
