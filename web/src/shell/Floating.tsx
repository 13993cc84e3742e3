// Record forms and other panels that float above the routes or sit docked at the side.
import { PanelRightClose, PanelRightOpen, X } from "lucide-preact";
import { IconButton } from "../ui";
import { type FloatingPanel, closePanel, floatingPanels, focusPanel, updatePanel } from "./floating";

function Frame({ p }: { p: FloatingPanel }) {
  const C = p.component;
  const onPointerDown = (e: PointerEvent) => {
    if (p.docked || e.button !== 0) return;
    if (e.target instanceof Element && e.target.closest("button")) return;
    const handle = e.currentTarget as HTMLElement;
    handle.setPointerCapture(e.pointerId);
    const sx = e.clientX - p.x;
    const sy = e.clientY - p.y;
    const move = (ev: PointerEvent) =>
      updatePanel(p.id, {
        x: Math.max(0, Math.min(window.innerWidth - 120, ev.clientX - sx)),
        y: Math.max(0, Math.min(window.innerHeight - 60, ev.clientY - sy)),
      });
    const up = () => {
      handle.removeEventListener("pointermove", move);
      handle.removeEventListener("pointerup", up);
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", up);
  };
  const style = p.docked ? undefined : { left: `${p.x}px`, top: `${p.y}px`, zIndex: String(100 + p.z) };
  return (
    <section
      class={`floating ${p.docked ? "docked" : "free"}`}
      style={style}
      aria-label={p.title}
      data-panel={p.id}
      onFocusIn={() => focusPanel(p.id)}
      onMouseDown={() => focusPanel(p.id)}
    >
      <header class="floating-head" onPointerDown={onPointerDown}>
        <h2>{p.title}</h2>
        <span class="spacer" />
        <IconButton
          small
          label={p.docked ? "Float" : "Dock"}
          onClick={() => updatePanel(p.id, { docked: !p.docked })}
        >
          {p.docked ? <PanelRightOpen size={14} /> : <PanelRightClose size={14} />}
        </IconButton>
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
  return (
    <>
      {floatingPanels.value
        .filter((p) => !p.docked)
        .map((p) => (
          <Frame key={p.id} p={p} />
        ))}
    </>
  );
}

export function Dock() {
  const docked = floatingPanels.value.filter((p) => p.docked);
  if (docked.length === 0) return null;
  return (
    <aside class="dock" aria-label="Docked panels" data-area="dock">
      {docked.map((p) => (
        <Frame key={p.id} p={p} />
      ))}
    </aside>
  );
}
