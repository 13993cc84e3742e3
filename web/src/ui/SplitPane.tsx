import type { ComponentChildren } from "preact";
import { useRef, useState } from "preact/hooks";

// Two panes and a handle; the first pane's size is in pixels, changed by dragging or by
// the arrow keys on the focused handle.
export function SplitPane({
  first,
  second,
  initial = 280,
  min = 120,
  vertical = false,
  label = "Resize",
}: {
  first: ComponentChildren;
  second: ComponentChildren;
  initial?: number;
  min?: number;
  vertical?: boolean;
  label?: string;
}) {
  const [size, setSize] = useState(initial);
  const box = useRef<HTMLDivElement>(null);
  const clamp = (v: number) => {
    const total = (vertical ? box.current?.clientHeight : box.current?.clientWidth) ?? 10000;
    return Math.max(min, Math.min(total - min, v));
  };
  const onPointerDown = (e: PointerEvent) => {
    const handle = e.currentTarget as HTMLElement;
    handle.setPointerCapture(e.pointerId);
    const start = vertical ? e.clientY : e.clientX;
    const startSize = size;
    const move = (ev: PointerEvent) => setSize(clamp(startSize + (vertical ? ev.clientY : ev.clientX) - start));
    const up = () => {
      handle.removeEventListener("pointermove", move);
      handle.removeEventListener("pointerup", up);
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", up);
  };
  const basis = `${size}px`;
  return (
    <div class={`split ${vertical ? "vertical" : ""}`} ref={box}>
      <div class="split-pane" style={vertical ? { height: basis, flex: "none" } : { width: basis, flex: "none" }}>
        {first}
      </div>
      <button
        type="button"
        class="split-handle"
        role="separator"
        aria-orientation={vertical ? "horizontal" : "vertical"}
        aria-valuenow={size}
        aria-label={label}
        onPointerDown={onPointerDown}
        onKeyDown={(e) => {
          const step = e.shiftKey ? 40 : 10;
          if (e.key === (vertical ? "ArrowUp" : "ArrowLeft")) setSize(clamp(size - step));
          else if (e.key === (vertical ? "ArrowDown" : "ArrowRight")) setSize(clamp(size + step));
        }}
      />
      <div class="split-pane" style={{ flex: "1" }}>
        {second}
      </div>
    </div>
  );
}
