// Registers the graph of the vault's notes (route /graph) and the palette command that
// shows it. Sigma and graphology load with the screen, not here.
import { Waypoints } from "lucide-preact";

import { registerCommand } from "../../bus/registry";
import { navigate } from "../../shell/navigation";
import { registerScreen } from "../../shell/screens";

registerScreen({
  id: "graph",
  route: "/graph",
  title: "Graph",
  icon: Waypoints,
  order: 25,
  load: () => import("./index"),
});

registerCommand({
  id: "view:graph",
  title: "Show the graph of notes",
  description: "The notes of the vault as a graph of their links",
  tier: 1,
  section: "Vault",
  handler: () => navigate("/graph"),
});
