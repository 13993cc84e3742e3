// The deals board and the dashboard: their routes and their commands (palette and bus).
// Kept light like register.ts: the screens and the store client load on first use.
import { z } from "zod";
import { LayoutDashboard, SquareKanban } from "lucide-preact";
import { BusError, registerCommand } from "../../bus/registry";
import { navigate } from "../../shell/navigation";
import { registerScreen } from "../../shell/screens";
import { fieldOf } from "./entities";
import { DASHBOARD, DEALS_BOARD } from "./board-routes";

registerScreen({
  id: "deals-board",
  route: DEALS_BOARD,
  title: "Deals board",
  icon: SquareKanban,
  order: 11,
  nav: false,
  load: () => import("./board"),
});

registerScreen({
  id: "dashboard",
  route: DASHBOARD,
  title: "Dashboard",
  icon: LayoutDashboard,
  order: 15,
  load: () => import("./dashboard"),
});

registerCommand({
  id: "records:open_board",
  title: "Show the deals board",
  description: "Go to the deals pipeline: one column per stage with its deals and their total amount",
  tier: 1,
  section: "Records",
  catalog: true,
  payload: z.object({}),
  examples: [{}],
  handler: () => {
    navigate(DEALS_BOARD);
    return { route: DEALS_BOARD };
  },
});

// The palette reaches the dashboard as "Go to Dashboard" (one entry per screen); this is its
// name on the bus.
registerCommand({
  id: "view:dashboard",
  title: "Show the dashboard",
  description: "Go to the dashboard: deal amount by stage, deals won per month, contacts by status",
  tier: 1,
  payload: z.object({}),
  examples: [{}],
  handler: () => {
    navigate(DASHBOARD);
    return { route: DASHBOARD };
  },
});

const stages = (fieldOf("deals", "stage")?.options ?? []) as [string, ...string[]];

registerCommand({
  id: "records:move_deal_stage",
  title: "Move a deal to a stage",
  description: `Change a deal's stage and save it; the board and the tables follow. Stages: ${stages.join(", ")}.`,
  tier: 2,
  payload: z.object({ id: z.string().min(1).describe("The deal's record id"), stage: z.enum(stages) }),
  examples: [{ id: "0b8f6d1e-2c4a-4f7e-9a51-3d2e8c7b6a90", stage: "won" }],
  handler: async ({ id, stage }) => {
    const { hostStore } = await import("./store-client");
    const deal = await hostStore.get("deals", id);
    if (!deal) throw new BusError(404, `No deal with id '${id}'`);
    try {
      const saved = await hostStore.save("deals", id, { stage });
      return { id, title: saved.title ?? deal.title ?? null, stage: saved.stage ?? stage, previous_stage: deal.stage ?? null };
    } catch (e) {
      throw new BusError(400, typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
    }
  },
});
