// The deals pipeline: one column per stage with its deals as cards and the column's total.
// A card moves to another stage by dragging it onto that column, or by its menu ("Move to
// stage"), which the keyboard reaches: arrows move between cards, Shift+F10 or the card's
// menu button opens the menu. The moved card keeps the focus in its new column.
import { Ellipsis, Plus } from "lucide-preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { errorText } from "../../host/ipc";
import type { ScreenProps } from "../../shell/screens";
import { toast } from "../../shell/toast";
import { Button, EmptyState, ErrorState, Spinner } from "../../ui";
import { BoardModel, type DealCard, STAGES, formatAmount, stageLabel, totalOf } from "./board-model";
import { hostStore } from "./store-client";
import { DealsViewSwitch } from "./ViewSwitch";
import "./records.css";
import "./board.css";

const DRAG_TYPE = "application/x-tessaryn-deal";

const deals = (n: number) => `${n.toLocaleString()} deal${n === 1 ? "" : "s"}`;

const cardSelector = (id: string) => `[data-card-id="${CSS.escape(id)}"] .deal-card-main`;

async function openDeal(id: string) {
  try {
    const { openRecordForm } = await import("./forms");
    await openRecordForm("deals", id);
  } catch (e) {
    toast.error(errorText(e), { command: "open deal", args: { id } });
  }
}

async function newDeal() {
  const { openNewForm } = await import("./forms");
  openNewForm("deals");
}

interface MenuProps {
  card: DealCard;
  anchor: HTMLElement;
  onMove: (stage: string) => void;
  onClose: (refocus: boolean) => void;
}

// The card's menu: opening the deal and moving it to another stage. Arrow keys, Home and
// End move between items; Escape closes it and gives the focus back to its button.
function CardMenu({ card, anchor, onMove, onClose }: MenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ top: 0, left: 0 });
  useLayoutEffect(() => {
    const menu = ref.current;
    if (!menu) return;
    // Kept inside the window: below the button, or above it when there is no room below.
    const a = anchor.getBoundingClientRect();
    const m = menu.getBoundingClientRect();
    const top = a.bottom + 4 + m.height <= window.innerHeight - 8 ? a.bottom + 4 : Math.max(8, a.top - 4 - m.height);
    const left = Math.min(Math.max(8, a.right - m.width), window.innerWidth - 8 - m.width);
    setPos({ top, left });
    menu.querySelector<HTMLElement>('[role^="menuitem"]')?.focus();
  }, [anchor]);
  useEffect(() => {
    const away = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node) && !anchor.contains(e.target as Node)) onClose(false);
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [anchor, onClose]);

  const onKeyDown = (e: KeyboardEvent) => {
    const items = [...(ref.current?.querySelectorAll<HTMLElement>('[role^="menuitem"]') ?? [])];
    const i = items.indexOf(document.activeElement as HTMLElement);
    const go = (n: number) => items[(n + items.length) % items.length]?.focus();
    if (e.key === "ArrowDown") go(i + 1);
    else if (e.key === "ArrowUp") go(i - 1);
    else if (e.key === "Home") go(0);
    else if (e.key === "End") go(items.length - 1);
    else if (e.key === "Escape") onClose(true);
    else if (e.key === "Tab") onClose(true);
    else return;
    e.preventDefault();
    e.stopPropagation();
  };

  return (
    <div ref={ref} class="deal-menu" role="menu" aria-label={`Actions for ${card.title}`} style={{ top: `${pos.top}px`, left: `${pos.left}px` }} onKeyDown={onKeyDown}>
      <button
        type="button"
        role="menuitem"
        tabIndex={-1}
        onClick={() => {
          onClose(false);
          void openDeal(card.id);
        }}
      >
        Open deal
      </button>
      <div role="separator" />
      <div role="group" aria-labelledby={`move-${card.id}`}>
        <div class="deal-menu-label" id={`move-${card.id}`} role="presentation">
          Move to stage
        </div>
        {STAGES.map((stage) => (
          <button
            key={stage}
            type="button"
            role="menuitemradio"
            aria-checked={stage === card.stage ? "true" : "false"}
            tabIndex={-1}
            data-stage={stage}
            onClick={() => (stage === card.stage ? onClose(true) : onMove(stage))}
          >
            {stageLabel(stage)}
          </button>
        ))}
      </div>
    </div>
  );
}

export default function DealsBoard(_: ScreenProps) {
  const board = useMemo(() => new BoardModel(hostStore), []);
  const [attempt, setAttempt] = useState(0);
  const [active, setActive] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ card: DealCard; anchor: HTMLElement } | null>(null);
  const [dropStage, setDropStage] = useState<string | null>(null);
  const [announce, setAnnounce] = useState("");
  const focusAfter = useRef<string | null>(null);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => board.follow(), [board]);
  useEffect(() => {
    void board.load();
  }, [board, attempt]);

  // After a move the card is a new element in its new column: give it the focus back.
  useLayoutEffect(() => {
    const id = focusAfter.current;
    if (!id) return;
    const el = root.current?.querySelector<HTMLElement>(cardSelector(id));
    if (el) {
      focusAfter.current = null;
      el.focus();
    }
  });

  const loaded = board.loaded.value;
  const error = board.error.value;
  const { columns, other } = board.columns();
  const all = columns.flatMap((c) => c.cards);
  const activeId = active && all.some((c) => c.id === active) ? active : (all[0]?.id ?? null);

  const move = (card: DealCard, stage: string) => {
    if (card.stage === stage) return;
    focusAfter.current = card.id;
    setActive(card.id);
    const done = board.move(card.id, stage);
    // The model shows the move before the store answers; focus follows it at once.
    setAnnounce(`Moving ${card.title} to ${stageLabel(stage)}`);
    done.then(
      (saved) => setAnnounce(`${saved.title} moved to ${stageLabel(saved.stage)}`),
      (e: unknown) => {
        focusAfter.current = card.id;
        setAnnounce(`${card.title} could not be moved`);
        toast.error(`${card.title} could not be moved: ${errorText(e)}`, { command: "records_save", args: { entity: "deals", id: card.id, values: { stage } } });
      },
    );
  };

  const focusCard = (id: string | undefined) => {
    if (!id) return;
    setActive(id);
    root.current?.querySelector<HTMLElement>(cardSelector(id))?.focus();
  };

  const onCardKey = (e: KeyboardEvent, card: DealCard) => {
    const col = columns.findIndex((c) => c.stage === card.stage);
    const row = columns[col]?.cards.findIndex((c) => c.id === card.id) ?? -1;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      focusCard(columns[col]?.cards[row + (e.key === "ArrowDown" ? 1 : -1)]?.id);
    } else if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
      // The nearest column that has cards, at the same height or its last card.
      const step = e.key === "ArrowRight" ? 1 : -1;
      for (let c = col + step; c >= 0 && c < columns.length; c += step) {
        const cards = columns[c]!.cards;
        if (cards.length > 0) {
          focusCard(cards[Math.min(row, cards.length - 1)]!.id);
          break;
        }
      }
    } else if ((e.key === "F10" && e.shiftKey) || e.key === "ContextMenu") {
      const anchor = (e.currentTarget as HTMLElement).parentElement?.querySelector<HTMLElement>(".deal-card-menu");
      if (anchor) setMenu({ card, anchor });
    } else {
      return;
    }
    e.preventDefault();
  };

  const closeMenu = (refocus: boolean) => {
    const open = menu;
    setMenu(null);
    if (refocus && open) open.anchor.focus();
  };

  let body;
  if (loaded === null && error) {
    body = <ErrorState title="Deals could not be loaded" error={error} hint="The local record store did not answer." onRetry={() => setAttempt(attempt + 1)} />;
  } else if (loaded === null) {
    body = <Spinner label="Loading deals" />;
  } else if (loaded.length === 0) {
    body = (
      <EmptyState
        title="No deals yet"
        action={
          <Button variant="primary" onClick={() => void newDeal()}>
            New deal
          </Button>
        }
      >
        Deals you add show here, one column per stage.
      </EmptyState>
    );
  } else {
    body = (
      <div class="board" ref={root} onScrollCapture={() => menu && setMenu(null)}>
        {columns.map((col) => (
          <section
            key={col.stage}
            class={`board-col ${dropStage === col.stage ? "drop-target" : ""}`}
            aria-labelledby={`stage-${col.stage}`}
            data-stage={col.stage}
            onDragOver={(e) => {
              if (!e.dataTransfer?.types.includes(DRAG_TYPE)) return;
              e.preventDefault();
              e.dataTransfer.dropEffect = "move";
              if (dropStage !== col.stage) setDropStage(col.stage);
            }}
            onDragLeave={(e) => {
              if (!(e.currentTarget as HTMLElement).contains(e.relatedTarget as Node | null)) setDropStage(null);
            }}
            onDrop={(e) => {
              setDropStage(null);
              const id = e.dataTransfer?.getData(DRAG_TYPE);
              const card = id ? all.find((c) => c.id === id) : undefined;
              if (!card) return;
              e.preventDefault();
              move(card, col.stage);
            }}
          >
            <header class="board-col-head">
              <h2 id={`stage-${col.stage}`}>{stageLabel(col.stage)}</h2>
              <span class="board-col-count">
                <span aria-hidden="true">{col.cards.length}</span>
                <span class="sr-only">{deals(col.cards.length)}</span>
              </span>
              <span class="board-col-total" data-total={col.total}>
                <span class="sr-only">Total </span>
                {formatAmount(col.total)}
              </span>
            </header>
            {col.cards.length === 0 ? (
              <p class="board-col-empty secondary">No deals</p>
            ) : (
              <ul class="board-cards" aria-labelledby={`stage-${col.stage}`}>
                {col.cards.map((card) => (
                  <li
                    key={card.id}
                    class={`deal-card ${board.pending.value.has(card.id) ? "saving" : ""}`}
                    data-card-id={card.id}
                    draggable
                    onDragStart={(e) => {
                      e.dataTransfer?.setData(DRAG_TYPE, card.id);
                      if (e.dataTransfer) e.dataTransfer.effectAllowed = "move";
                    }}
                    onDragEnd={() => setDropStage(null)}
                  >
                    <button
                      type="button"
                      class="deal-card-main"
                      tabIndex={card.id === activeId ? 0 : -1}
                      aria-describedby={`stage-${col.stage}`}
                      onFocus={() => setActive(card.id)}
                      onClick={() => void openDeal(card.id)}
                      onKeyDown={(e) => onCardKey(e, card)}
                    >
                      <span class="deal-card-title">{card.title}</span>
                      <span class="deal-card-company secondary">{card.company || "No company"}</span>
                      <span class="deal-card-amount">{formatAmount(card.amount)}</span>
                    </button>
                    <button
                      type="button"
                      class="btn ghost icon-btn small deal-card-menu"
                      tabIndex={card.id === activeId ? 0 : -1}
                      aria-label={`Actions for ${card.title}`}
                      title="Actions (Shift+F10)"
                      aria-haspopup="menu"
                      aria-expanded={menu?.card.id === card.id ? "true" : "false"}
                      onClick={(e) => (menu?.card.id === card.id ? closeMenu(false) : setMenu({ card, anchor: e.currentTarget }))}
                    >
                      <Ellipsis size={16} aria-hidden="true" />
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </section>
        ))}
        {menu ? (
          <CardMenu
            card={menu.card}
            anchor={menu.anchor}
            onClose={closeMenu}
            onMove={(stage) => {
              setMenu(null);
              move(menu.card, stage);
            }}
          />
        ) : null}
      </div>
    );
  }

  const sum = loaded ? formatAmount(totalOf(all)) : null;
  return (
    <div class="screen records deals-board">
      <div class="screen-head records-head">
        <h1>Deals</h1>
        <DealsViewSwitch current="board" />
        <span class="spacer" />
        <Button variant="primary" onClick={() => void newDeal()}>
          <Plus size={16} aria-hidden="true" /> New deal
        </Button>
      </div>
      <div class="records-body">{body}</div>
      <div class="records-foot secondary">
        {loaded ? `${deals(all.length)} · ${sum} in total` : error ? "" : "Loading…"}
        {loaded && board.total.value > loaded.length ? ` · the first ${loaded.length.toLocaleString()} of ${deals(board.total.value)} by title` : ""}
        {other.length > 0 ? ` · ${other.length} with a stage the board does not show` : ""}
        {error && loaded ? ` · not up to date: ${error}` : ""}
        <span class="sr-only" aria-live="polite">
          {announce}
        </span>
      </div>
    </div>
  );
}
