// The agent chat's route, its interface command and its part of the state snapshot.
// The chat itself (Dexie, Markdown, the runtime orchestration) loads on first use.
import { Bot } from "lucide-preact";
import { z } from "zod";

import { registerCommand, registerStateContributor } from "../../bus/registry";
import { registerAction } from "../../shell/actions";
import { navigate } from "../../shell/navigation";
import { registerScreen } from "../../shell/screens";
import { chatSnapshot } from "./state";

registerScreen({
  id: "agent",
  route: "/agent",
  title: "Agent",
  icon: Bot,
  order: 30,
  load: () => import("./index"),
});

registerStateContributor("chat", () => chatSnapshot.value);

registerCommand({
  id: "agent:chat_inject",
  describe: false,
  payload: z.object({
    text: z.string(),
    chat_id: z.string().min(1).optional().nullable(),
    send: z.boolean().optional().nullable(),
  }),
  handler: async ({ text, chat_id, send }) => {
    const chat = await import("./controller");
    return chat.inject({ text, chatId: chat_id ?? null, send: send === true });
  },
});

registerAction({
  id: "agent.newChat",
  title: "New agent chat",
  section: "Agent",
  run: async () => {
    navigate("/agent");
    const chat = await import("./controller");
    await chat.openChat((await chat.createChat()).id);
  },
});
