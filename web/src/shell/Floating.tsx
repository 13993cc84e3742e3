// Record forms and other panels that float above the routes or sit docked at the side.
// A floating frame is always drawn inside the window (floating.ts); when the window is too
// small for one, it shows in the dock instead, which scrolls.
import { PanelRightClose, PanelRightOpen, X } from "lucide-preact";
import { IconButton } from "../ui";
import {
  type FloatingPanel,
  FRAME_W,
  clampPosition,
  closePanel,
  fitsFloating,
  floatingPanels,
  focusPanel,
  focusedPanel,
  frameHeight,
  showsDocked,
  updatePanel,
  viewport,
} from "./floating";

function Frame({ p, docked }: { p: FloatingPanel; docked: boolean }) {
  const C = p.component;
  const vp = viewport.value;
  const at = clampPosition(p, vp);
  const onPointerDown = (e: PointerEvent) => {
    if (docked || e.button !== 0) return;
    if (e.target instanceof Element && e.target.closest("button")) return;
    const handle = e.currentTarget as HTMLElement;
    handle.setPointerCapture(e.pointerId);
    const sx = e.clientX - at.x;
    const sy = e.clientY - at.y;
    const move = (ev: PointerEvent) => updatePanel(p.id, clampPosition({ x: ev.clientX - sx, y: ev.clientY - sy }, viewport.value));
    const up = () => {
      handle.removeEventListener("pointermove", move);
      handle.removeEventListener("pointerup", up);
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", up);
  };
  const style = docked
    ? undefined
    : { left: `${at.x}px`, top: `${at.y}px`, width: `${FRAME_W}px`, maxHeight: `${frameHeight(vp)}px`, zIndex: String(100 + p.z) };
  const canFloat = fitsFloating(vp);
  return (
    <section
      class={`floating ${docked ? "docked" : "free"}`}
      style={style}
      aria-label={p.title}
      data-panel={p.id}
      data-focused={focusedPanel.value === p.id ? "true" : undefined}
      onFocusIn={() => focusPanel(p.id)}
      onMouseDown={() => focusPanel(p.id)}
    >
      <header class="floating-head" onPointerDown={onPointerDown}>
        <h2 title={p.title}>{p.title}</h2>
        <span class="spacer" />
        {canFloat || !docked ? (
          <IconButton small label={docked ? "Float" : "Dock"} onClick={() => updatePanel(p.id, { docked: !p.docked })}>
            {docked ? <PanelRightOpen size={14} /> : <PanelRightClose size={14} />}
          </IconButton>
        ) : null}
        <IconButton small label="Close" onClick={() => (p.onRequestClose ? p.onRequestClose() : closePanel(p.id))}>
          <X size={14} />
        </IconButton>
      </header>
      <div class="floating-body">
        <C panelId={p.id} />
      </div>
    </section>
  );
}

export function FloatingLayer() {
  const vp = viewport.value;
  return (
    <>
      {floatingPanels.value
        .filter((p) => !showsDocked(p, vp))
        .map((p) => (
          <Frame key={p.id} p={p} docked={false} />
        ))}
    </>
  );
}

export function Dock() {
  const vp = viewport.value;
  const docked = floatingPanels.value.filter((p) => showsDocked(p, vp));
  if (docked.length === 0) return null;
  return (
    <aside class="dock" aria-label="Docked panels" data-area="dock">
      {docked.map((p) => (
        <Frame key={p.id} p={p} docked />
      ))}
    </aside>
  );
}
