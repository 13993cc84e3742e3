// The agent chat: chats and messages in IndexedDB, sending a message (the runtime's
// orchestration in runtime/ makes sure it answers and composes the run request; this
// follows the run's events into the turn), Stop, and the agent:chat_inject command.
// Shared by every chat view of this window.
import { signal } from "@preact/signals";

import { BusError, snapshotState } from "../../bus/registry";
import { errorText, invoke, listen } from "../../host/ipc";
import type { Events } from "../../host/events";
import { navigate } from "../../shell/navigation";
import { type ChatMessageRow, type ChatRow, db } from "../../store/db";
import { type PreparedRun, prepareRun, refreshGatewayPort, type RunChat, runRequest, RuntimeStartError } from "../../runtime";
import { clearTurn, currentTurn, drafts, messageCounts, openChatId, setDraft, setTurn, turnsShown } from "./state";
import { endTurn, isLive, keptTurn, newTurn, notice, RUN_EVENTS, takeEvent, type Turn, type TurnItem } from "./stream";

export const chats = signal<readonly ChatRow[]>([]);
export const messages = signal<Readonly<Record<string, readonly ChatMessageRow[]>>>({});
export const chatsError = signal<string | null>(null);
export const chatsLoaded = signal(false);

// Agent API keys typed for one chat are kept for this session only, never stored.
const sessionKeys = new Map<string, string>();
export function setSessionKey(chatId: string, key: string): void {
  if (key) sessionKeys.set(chatId, key);
  else sessionKeys.delete(chatId);
}
export function hasSessionKey(chatId: string): boolean {
  return sessionKeys.has(chatId);
}

export const PROVIDERS = [
  { value: "tzagent", label: "Tessaryn agent (local runtime)" },
  { value: "gateway", label: "Agent gateway" },
] as const;

const uuid = () => crypto.randomUUID();
const now = () => Date.now();

export function newChatRow(over: Partial<ChatRow> = {}): ChatRow {
  const t = now();
  return {
    id: uuid(),
    title: "New chat",
    created_at: t,
    updated_at: t,
    provider: "tzagent",
    model: "",
    agent_id: "",
    reasoning_effort: "",
    system_prompt: "",
    workdir: "",
    session_id: null,
    key_source: "gateway",
    ...over,
  };
}

export async function loadChats(): Promise<void> {
  try {
    chats.value = await db().chats.orderBy("updated_at").reverse().toArray();
    chatsError.value = null;
  } catch (e) {
    chatsError.value = errorText(e);
  } finally {
    chatsLoaded.value = true;
  }
}

export async function createChat(over: Partial<ChatRow> = {}): Promise<ChatRow> {
  const row = newChatRow(over);
  await db().chats.add(row);
  chats.value = [row, ...chats.value.filter((c) => c.id !== row.id)];
  messages.value = { ...messages.value, [row.id]: [] };
  return row;
}

export async function updateChat(id: string, change: Partial<Omit<ChatRow, "id">>): Promise<void> {
  const updated_at = now();
  await db().chats.update(id, { ...change, updated_at });
  chats.value = chats.value.map((c) => (c.id === id ? { ...c, ...change, updated_at } : c));
}

export function renameChat(id: string, title: string): Promise<void> {
  const t = title.trim();
  return updateChat(id, { title: t === "" ? "Untitled chat" : t.slice(0, 200) });
}

export async function deleteChat(id: string): Promise<void> {
  const t = currentTurn(id);
  if (t && isLive(t)) await stop(id);
  await db().transaction("rw", db().chats, db().chat_messages, async () => {
    await db().chat_messages.where("chat_id").equals(id).delete();
    await db().chats.delete(id);
  });
  chats.value = chats.value.filter((c) => c.id !== id);
  const { [id]: _gone, ...rest } = messages.value;
  messages.value = rest;
  sessionKeys.delete(id);
  if (openChatId.value === id) openChatId.value = chats.value[0]?.id ?? null;
}

async function loadMessages(chatId: string): Promise<void> {
  const rows = await db().chat_messages.where("[chat_id+created_at]").between([chatId, 0], [chatId, Infinity]).toArray();
  messages.value = { ...messages.value, [chatId]: rows };
  messageCounts.value = { ...messageCounts.value, [chatId]: rows.length };
}

export async function openChat(id: string): Promise<void> {
  openChatId.value = id;
  if (!messages.value[id]) await loadMessages(id);
  else messageCounts.value = { ...messageCounts.value, [id]: messages.value[id]!.length };
}

// Shows a message at once and keeps it in IndexedDB behind; the answer is when it is kept.
// Shown first, so messages appear in the order they were added whatever the store's pace.
// Messages are read back in `created_at` order: a message added in the same millisecond
// as the one before it (a send right after a run ends) is stamped a millisecond later.
function addMessage(added: ChatMessageRow): Promise<void> {
  const before = messages.value[added.chat_id] ?? [];
  const last = before[before.length - 1];
  const row = last && added.created_at <= last.created_at ? { ...added, created_at: last.created_at + 1 } : added;
  const list = [...before, row];
  messages.value = { ...messages.value, [row.chat_id]: list };
  messageCounts.value = { ...messageCounts.value, [row.chat_id]: list.length };
  chats.value = [...chats.value]
    .map((c) => (c.id === row.chat_id ? { ...c, updated_at: row.created_at } : c))
    .sort((a, b) => b.updated_at - a.updated_at);
  return db()
    .chat_messages.add(row)
    .then(() => db().chats.update(row.chat_id, { updated_at: row.created_at }))
    .then(() => undefined);
}

export { refreshGatewayPort };

function runChat(chat: ChatRow): RunChat {
  return {
    id: chat.id,
    provider: chat.provider,
    model: chat.model,
    agentId: chat.agent_id,
    reasoningEffort: chat.reasoning_effort,
    systemPrompt: chat.system_prompt,
    workdir: chat.workdir,
    sessionId: chat.session_id,
    keySource: chat.key_source === "none" || chat.key_source === "custom" ? chat.key_source : "gateway",
    customKey: sessionKeys.get(chat.id) ?? null,
  };
}

// ---- a turn ----

interface LiveRun {
  stopRequested: boolean;
  unsubscribe: () => void;
  stopTimer: ReturnType<typeof setTimeout> | null;
}
const live = new Map<string, LiveRun>();

function update(chatId: string, change: (t: Turn) => Turn): Turn | undefined {
  const cur = currentTurn(chatId);
  if (!cur) return undefined;
  const next = change(cur);
  if (next !== cur) setTurn(chatId, next);
  return next;
}

// What of a turn is kept with its message: its parts, with long step values cut.
function keptItems(items: TurnItem[]): TurnItem[] {
  const cut = (v: unknown) => {
    if (v === null || v === undefined) return v ?? null;
    const text = typeof v === "string" ? v : JSON.stringify(v);
    return text.length > 4000 ? `${text.slice(0, 4000)}…` : typeof v === "string" ? v : JSON.parse(text);
  };
  return items.map((i) => (i.kind === "step" ? { ...i, args: cut(i.args), result: cut(i.result), error: cut(i.error) } : i));
}

// Run ids of each chat whose turn has ended (completed, failed or stopped): their late
// events never reach a later turn. The newest few per chat are enough.
const endedRuns = new Map<string, Set<string>>();
const ENDED_KEPT = 32;
function ended(chatId: string): ReadonlySet<string> {
  return endedRuns.get(chatId) ?? new Set();
}
function noteEnded(chatId: string, t: Turn): void {
  let set = endedRuns.get(chatId);
  if (!set) endedRuns.set(chatId, (set = new Set()));
  for (const id of [t.runId, t.requestedRunId]) if (id !== null) set.add(id);
  for (const id of set) {
    if (set.size <= ENDED_KEPT) break;
    set.delete(id);
  }
}

// Ends a run once: the turn becomes a message in the same step (so the chat is never
// seen idle with the turn half put away, and a send that follows at once cannot lose
// its own turn to this one), the message is kept in the store behind. A run that was
// already finished (or replaced by a newer one) is left alone.
function finish(chatId: string, run: LiveRun): void {
  if (live.get(chatId) !== run) return;
  run.unsubscribe();
  if (run.stopTimer) clearTimeout(run.stopTimer);
  live.delete(chatId);
  const t = currentTurn(chatId);
  if (!t) return;
  noteEnded(chatId, t);
  const { items, text } = keptTurn(t);
  const row: ChatMessageRow = {
    id: t.messageId,
    chat_id: chatId,
    role: t.status === "error" && text === "" && items.length === 0 ? "error" : "assistant",
    text,
    created_at: now(),
    run_id: t.runId ?? t.requestedRunId,
    status: t.status,
    error: t.error,
    items: keptItems(items),
    subagents: t.subagents,
    duration_ms: t.endedAt !== null ? t.endedAt - t.startedAt : null,
  };
  clearTurn(chatId, text);
  addMessage(row).catch((e: unknown) => console.error("[agent] could not keep the message", e));
}

// Follows the chat's run events for one turn. Every run of the chat sends to the same
// chat id, so the turn takes only its own run's events (see `claim`).
function follow(chatId: string, run: LiveRun): () => void {
  const offs = RUN_EVENTS.map((name) =>
    listen(name as keyof Events, (payload) => {
      const p = (payload ?? {}) as Record<string, unknown>;
      if (p.chat_id !== chatId || live.get(chatId) !== run) return;
      const cur = currentTurn(chatId);
      if (!cur) return;
      const next = takeEvent(cur, name, p, now(), ended(chatId));
      if (next === cur) return;
      setTurn(chatId, next);
      if (!isLive(next)) return finish(chatId, run);
      // The host waits for this before it counts the batch as taken: a fast run cannot
      // flood the page with more events than it shows a frame.
      return turnsShown();
    }),
  );
  return () => offs.forEach((off) => off());
}

export interface SendTiming {
  sendAt: number;
  requestAt: number;
}
// The moment of the last Send and of its run request (benchmarks read it).
export const lastSendTiming = signal<SendTiming | null>(null);

// Starts a turn; throws at once (without starting) when the chat is busy or the text empty.
export function send(chatId: string, text: string): Promise<void> {
  const chat = chats.value.find((c) => c.id === chatId);
  if (!chat) throw new BusError(404, `No chat with id '${chatId}'`);
  if (text.trim() === "") throw new BusError(400, "The message is empty");
  const cur = currentTurn(chatId);
  if (cur && isLive(cur)) throw new BusError(409, "This chat is already running");
  const sendAt = performance.timeOrigin + performance.now();
  setTurn(chatId, newTurn(now(), uuid()));
  setDraft(chatId, "");
  const run: LiveRun = { stopRequested: false, unsubscribe: () => {}, stopTimer: null };
  live.set(chatId, run);
  return runTurn(chat, text, run, sendAt);
}

async function runTurn(chat: ChatRow, text: string, run: LiveRun, sendAt: number): Promise<void> {
  const chatId = chat.id;
  // Changes only while this run is the chat's current one (a stopped run may still be
  // waiting for the runtime when the next message goes out).
  const upd = (change: (t: Turn) => Turn) => (live.get(chatId) === run ? update(chatId, change) : undefined);
  const tempId = uuid();
  const userRow: ChatMessageRow = { id: tempId, chat_id: chatId, role: "user", text, created_at: now() };
  addMessage(userRow).catch((e: unknown) => console.error("[agent] could not keep the message", e));
  if (chat.title === "New chat") void renameChat(chatId, text.split("\n")[0]!.slice(0, 60));
  const settings = runChat(chat);
  let prepared: PreparedRun;
  try {
    prepared = await prepareRun(settings, (port) => {
      upd((t) => ({ ...notice(t, `Starting the local agent server on port ${port}…`), status: "starting" }));
    });
  } catch (e) {
    const message = e instanceof Error ? e.message : errorText(e);
    const command = e instanceof RuntimeStartError ? ` Start it with: ${e.startCommand}` : "";
    upd((t) => endTurn(t, "error", now(), `${message}${command}`));
    return finish(chatId, run);
  }
  // Stopped (and so ended) while the runtime was made ready: nothing is sent.
  if (live.get(chatId) !== run || run.stopRequested) return;

  const request = runRequest(settings, { text, tempId }, prepared, snapshotState());
  upd((t) => ({ ...t, requestedRunId: request.run_id }));
  run.unsubscribe = follow(chatId, run);
  lastSendTiming.value = { sendAt, requestAt: performance.timeOrigin + performance.now() };
  try {
    await invoke("tzagent_run_request", { data: request });
  } catch (e) {
    upd((t) => endTurn(t, "error", now(), errorText(e)));
    return finish(chatId, run);
  }
}

// How long Stop waits for the run to confirm before the chat ends the turn itself (a run
// whose stream already ended never answers).
const STOP_GRACE_MS = 3000;

export async function stop(chatId: string): Promise<void> {
  const run = live.get(chatId);
  const t = currentTurn(chatId);
  if (!run || !t || !isLive(t) || run.stopRequested) return;
  run.stopRequested = true;
  const end = () => {
    update(chatId, (cur) => endTurn(cur, "stopped", now()));
    finish(chatId, run);
  };
  // Not sent yet (the runtime is still being started): the turn ends here and now.
  if (t.requestedRunId === null) return end();
  let found = false;
  try {
    found = await invoke("tzagent_abort_run", { chatId });
  } catch (e) {
    console.error("[agent] abort failed", e);
  }
  if (!found) return end();
  run.stopTimer = setTimeout(() => {
    if (live.get(chatId) === run) end();
  }, STOP_GRACE_MS);
}
// agent:chat_inject: put text into a chat's composer (a new chat when none is open) and,
// with `send`, send it as the user would.
export async function inject({ text, chatId, send: andSend }: { text: string; chatId: string | null; send: boolean }) {
  if (!chatsLoaded.value) await loadChats();
  let id = chatId;
  if (id) {
    if (!chats.value.some((c) => c.id === id)) throw new BusError(404, `No chat with id '${id}'`);
  } else {
    id = openChatId.value && chats.value.some((c) => c.id === openChatId.value) ? openChatId.value : (await createChat()).id;
  }
  navigate("/agent");
  await openChat(id);
  setDraft(id, text);
  // A busy chat or an empty text is refused here (409, 400); the turn itself goes on.
  if (andSend) send(id, text).catch((e: unknown) => console.error("[agent] send failed", e));
  return { chat_id: id, sent: andSend };
}

export { drafts };
