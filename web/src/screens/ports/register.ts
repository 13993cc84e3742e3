import { Network } from "lucide-preact";

import { registerScreen } from "../../shell/screens";

registerScreen({
  id: "ports",
  route: "/ports",
  title: "Ports",
  icon: Network,
  order: 70,
  load: () => import("./index"),
});
