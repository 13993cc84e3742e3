// The agent chat's route, its interface command and its part of the state snapshot.
// The chat itself (Dexie, Markdown, the runtime orchestration) loads on first use.
import { Bot } from "lucide-preact";
import { z } from "zod";

import { registerCommand, registerStateContributor } from "../../bus/registry";
import { navigate } from "../../shell/navigation";
import { registerScreen } from "../../shell/screens";
import { chatSnapshot, isRunning, openChatId } from "./state";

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
  title: "Write into the chat",
  description: "Put text into a chat's input (the open chat when chat_id is absent) and, with send, send it.",
  // Sending starts an agent run and stores the message.
  tier: 2,
  catalog: false,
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

registerCommand({
  id: "agent:new_chat",
  title: "New agent chat",
  description: "Start a new chat with the local agent",
  tier: 1,
  section: "Agent",
  handler: async () => {
    navigate("/agent");
    const chat = await import("./controller");
    await chat.openChat((await chat.createChat()).id);
  },
});

registerCommand({
  id: "agent:stop_run",
  title: "Stop the agent run",
  description: "Stop the open chat's running agent turn",
  tier: 1,
  section: "Agent",
  available: () => {
    const id = openChatId.value;
    if (!id) return "No chat is open";
    return isRunning(id) || "The agent is not running in the open chat";
  },
  payload: z.object({}),
  handler: async () => {
    const id = openChatId.value;
    if (!id) return { stopped: false };
    const chat = await import("./controller");
    await chat.stop(id);
    return { chat_id: id, stopped: true };
  },
});
