// Switches the deals between their table and their board: two links, the current one marked.
import { SquareKanban, Table2 } from "lucide-preact";
import { navigate } from "../../shell/navigation";
import { DEALS_BOARD, DEALS_TABLE } from "./board-routes";

export function DealsViewSwitch({ current }: { current: "table" | "board" }) {
  const item = (view: "table" | "board", route: string, label: string, Icon: typeof Table2) => (
    <a
      href={`#${route}`}
      class={`view-switch-item ${current === view ? "current" : ""}`}
      aria-current={current === view ? "page" : undefined}
      data-view={view}
      onClick={(e) => {
        e.preventDefault();
        if (current !== view) navigate(route);
      }}
    >
      <Icon size={16} aria-hidden="true" /> {label}
    </a>
  );
  return (
    <div class="view-switch" role="group" aria-label="Deals view">
      {item("table", DEALS_TABLE, "Table", Table2)}
      {item("board", DEALS_BOARD, "Board", SquareKanban)}
    </div>
  );
}
