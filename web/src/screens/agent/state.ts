// What the rest of the interface may know about the agent chat without loading the chat
// screen: the open chat, which chats are running, composer drafts and message counts.
// Small on purpose: register.ts imports it at start-up.
import { computed, signal } from "@preact/signals";

import type { Turn } from "./stream";
import { isLive } from "./stream";

export const openChatId = signal<string | null>(null);
// The current (or last) turn of each chat, in memory only.
export const turns = signal<Readonly<Record<string, Turn>>>({});
export const drafts = signal<Readonly<Record<string, string>>>({});
export const messageCounts = signal<Readonly<Record<string, number>>>({});

export function isRunning(chatId: string): boolean {
  const t = turns.value[chatId];
  return t !== undefined && isLive(t);
}

export function setDraft(chatId: string, text: string): void {
  drafts.value = { ...drafts.value, [chatId]: text };
}

export function setTurn(chatId: string, turn: Turn): void {
  turns.value = { ...turns.value, [chatId]: turn };
}

// The state snapshot's "chat" key.
export const chatSnapshot = computed(() => {
  const id = openChatId.value;
  if (!id) return null;
  return { chat_id: id, running: isRunning(id), message_count: messageCounts.value[id] ?? 0 };
});
