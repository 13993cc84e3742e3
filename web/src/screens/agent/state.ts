// What the rest of the interface may know about the agent chat without loading the chat
// screen: the open chat, which chats are running, composer drafts and message counts.
// Small on purpose: register.ts imports it at start-up.
//
// A running turn changes with every event of its run (thousands a second when text
// streams). Events change plain state at once (`currentTurn` always answers with the
// latest turn); the signals the views read are written at most once per frame, and the
// growing text has its own signal per chat, so a delta re-renders only the live text.
import { batch, computed, type Signal, signal } from "@preact/signals";

import type { Turn } from "./stream";
import { isLive } from "./stream";

export const openChatId = signal<string | null>(null);
// The current (or last) turn of each chat as last shown, in memory only. Its `text` may
// be a frame behind; `liveText` holds the shown text.
export const turns = signal<Readonly<Record<string, Turn>>>({});
export const drafts = signal<Readonly<Record<string, string>>>({});
// The chats whose current turn runs, written the moment a turn starts or ends (not a
// frame later): the state snapshot and Send/Stop must agree with what a send accepts.
const running = signal<ReadonlySet<string>>(new Set());
export const messageCounts = signal<Readonly<Record<string, number>>>({});

const current = new Map<string, Turn>();
const texts = new Map<string, Signal<string>>();
const dirty = new Set<string>();
let scheduled: { frame: number | null; timer: ReturnType<typeof setTimeout> | null } | null = null;

// The latest turn of a chat, ahead of what is shown.
export function currentTurn(chatId: string): Turn | undefined {
  return current.get(chatId);
}

// The live text of a chat's turn as shown (written once per frame).
export function liveText(chatId: string): Signal<string> {
  let s = texts.get(chatId);
  if (!s) {
    s = signal(current.get(chatId)?.text ?? "");
    texts.set(chatId, s);
  }
  return s;
}

export function isRunning(chatId: string): boolean {
  return running.value.has(chatId);
}

function noteRunning(chatId: string, turn: Turn | undefined): void {
  const live = turn !== undefined && isLive(turn);
  if (live === running.value.has(chatId)) return;
  const next = new Set(running.value);
  if (live) next.add(chatId);
  else next.delete(chatId);
  running.value = next;
}

export function setDraft(chatId: string, text: string): void {
  drafts.value = { ...drafts.value, [chatId]: text };
}

// Whether the shown turn must be replaced: anything but the growing text changed (the
// text only when it becomes empty or stops being empty).
function changedBeyondText(shown: Turn | undefined, next: Turn): boolean {
  if (!shown) return true;
  for (const k of Object.keys(next) as (keyof Turn)[]) {
    if (k === "text" || k === "deltas") continue;
    if (shown[k] !== next[k]) return true;
  }
  return (shown.text === "") !== (next.text === "");
}

// One promise per task that set turns (the events of one batch arrive in one task); each
// flush settles the oldest, so the host counts one batch as taken per frame and a fast run
// brings the page about one batch of events a frame.
const flushed: (() => void)[] = [];
let pending: Promise<void> | null = null;

export function turnsShown(): Promise<void> {
  if (!pending) {
    pending = new Promise((resolve) => flushed.push(resolve));
    queueMicrotask(() => (pending = null));
  }
  return pending;
}

export function flushTurns(): void {
  if (scheduled) {
    if (scheduled.frame !== null) cancelAnimationFrame(scheduled.frame);
    if (scheduled.timer !== null) clearTimeout(scheduled.timer);
    scheduled = null;
  }
  flushed.shift()?.();
  if (flushed.length > 0) schedule();
  if (dirty.size === 0) return;
  batch(() => {
    let next: Record<string, Turn> | null = null;
    for (const id of dirty) {
      const t = current.get(id);
      const shown = turns.value[id];
      if (t === undefined) {
        if (shown !== undefined) {
          next ??= { ...turns.value };
          delete next[id];
        }
        const gone = texts.get(id);
        if (gone) gone.value = "";
        continue;
      }
      const text = texts.get(id);
      if (text) text.value = t.text;
      if (changedBeyondText(shown, t)) {
        next ??= { ...turns.value };
        next[id] = t;
      }
    }
    dirty.clear();
    if (next) turns.value = next;
  });
}

function schedule(): void {
  if (scheduled) return;
  scheduled = { frame: null, timer: null };
  // The next frame; a hidden window gets no frames, so a timer stands in.
  if (typeof requestAnimationFrame === "function") scheduled.frame = requestAnimationFrame(flushTurns);
  scheduled.timer = setTimeout(flushTurns, 100);
}

// Records a chat's turn at once; the views see it on the next frame.
export function setTurn(chatId: string, turn: Turn): void {
  current.set(chatId, turn);
  noteRunning(chatId, turn);
  dirty.add(chatId);
  schedule();
}

// Forgets a chat's turn (its message now shows it), shown at once. The live view renders
// the final text first, so that the message can take that rendering over.
export function clearTurn(chatId: string, finalText?: string): void {
  const live = texts.get(chatId);
  if (live && finalText) live.value = finalText;
  current.delete(chatId);
  noteRunning(chatId, undefined);
  dirty.add(chatId);
  flushTurns();
}

// The state snapshot's "chat" key.
export const chatSnapshot = computed(() => {
  const id = openChatId.value;
  if (!id) return null;
  return { chat_id: id, running: isRunning(id), message_count: messageCounts.value[id] ?? 0 };
});
