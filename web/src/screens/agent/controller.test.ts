// The chat controller against a stand-in host: run requests are recorded, run events are
// played in chosen orders. Every run of a chat sends to the same chat id, so what a turn
// takes must depend on the run, not the chat.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";

import type { HostEvent, TessarynIpc } from "../../host/ipc";

type Handler = (e: HostEvent) => unknown;
const handlers = new Map<string, Set<Handler>>();
const requests: { chat_id: string; run_id: string }[] = [];
const aborts: string[] = [];

const ipc: TessarynIpc = {
  label: "main",
  invoke: (cmd, args) => {
    switch (cmd) {
      case "tzagent_run_request":
        requests.push((args as { data: { chat_id: string; run_id: string } }).data);
        return Promise.resolve(null);
      case "tzagent_abort_run":
        aborts.push((args as { chatId: string }).chatId);
        return Promise.resolve(true);
      case "auth_get_tokens":
      case "gateway_get_key":
        return Promise.resolve(null);
      default:
        return Promise.reject(`unexpected ${cmd}`);
    }
  },
  listen: (event, handler) => {
    const set = handlers.get(event) ?? new Set();
    handlers.set(event, set);
    set.add(handler);
    return () => set.delete(handler);
  },
};
window.__TESSARYN_IPC__ = ipc;

function emit(event: string, payload: Record<string, unknown>): void {
  for (const h of [...(handlers.get(event) ?? [])]) void h({ event, payload });
}

const chat = await import("./controller");
const { chatSnapshot, isRunning, openChatId } = await import("./state");
const { db } = await import("../../store/db");

beforeAll(() => {
  // The runtime answers its health probe.
  vi.stubGlobal("fetch", () => Promise.resolve(new Response("{}", { status: 200 })));
});
afterAll(() => vi.unstubAllGlobals());

// Steps of a chat's life. Runs are named by their turn ("t1", "t2"): the id the turn's
// request proposed, or (with `as`) an id the runtime chose instead.
type Step =
  | { send: string }
  | { stop: true }
  | { ev: "delta" | "complete" | "error" | "step" | "sub"; run: string; text?: string }
  | { running: boolean };

const EVENT: Record<string, string> = {
  delta: "tzagent-run-message-delta",
  complete: "tzagent-run-complete",
  error: "tzagent-run-error",
  step: "tzagent-run-step-delta",
  sub: "tzagent-run-subagent-status",
};

async function play(steps: Step[], ids: Record<string, string> = {}) {
  const row = await chat.createChat({ provider: "tzagent" });
  const chatId = row.id;
  await chat.openChat(chatId);
  const runIds: Record<string, string> = {};
  let turn = 0;
  for (const step of steps) {
    if ("send" in step) {
      const before = requests.length;
      turn++;
      void chat.send(chatId, step.send);
      // The turn counts as running from the moment of the send.
      expect(isRunning(chatId)).toBe(true);
      await vi.waitFor(() => expect(requests.length).toBe(before + 1));
      runIds[`t${turn}`] = requests[before]!.run_id;
    } else if ("stop" in step) {
      await chat.stop(chatId);
    } else if ("running" in step) {
      expect([isRunning(chatId), chatSnapshot.value?.running]).toEqual([step.running, step.running]);
    } else {
      const run_id = ids[step.run] ?? runIds[step.run]!;
      const text = step.text ?? "";
      const payload: Record<string, unknown> =
        step.ev === "delta"
          ? { delta: text, iteration: 0 }
          : step.ev === "complete"
            ? { ...(step.text === undefined ? {} : { fullMessage: text }), status: "completed" }
            : step.ev === "error"
              ? { error: text }
              : step.ev === "step"
                ? { step_id: `s_${text}`, tool_name: text, status: "running" }
                : { parent_run_id: run_id, role: text, status: "running" };
      if (step.ev === "sub") emit(EVENT[step.ev]!, { chat_id: chatId, run_id: `${run_id}_sub`, ...payload });
      else emit(EVENT[step.ev]!, { chat_id: chatId, run_id, ...payload });
    }
  }
  return chatId;
}

const shown = (chatId: string) =>
  (chat.messages.value[chatId] ?? []).map((m) => (m.role === "user" ? `user: ${m.text}` : `${m.status}: ${m.text}`));

describe("turns of one chat", () => {
  // In every case the first turn ends, the second is sent at once, and the first run's
  // late events arrive while the second runs: they change nothing.
  it.each<{ name: string; steps: Step[]; ids?: Record<string, string>; expected: string[] }>([
    {
      name: "a late delta of the old run after the new turn started",
      steps: [
        { send: "one" },
        { ev: "delta", run: "t1", text: "A" },
        { ev: "complete", run: "t1", text: "A" },
        { running: false },
        { send: "two" },
        { ev: "delta", run: "t1", text: "LATE" },
        { running: true },
        { ev: "delta", run: "t2", text: "B" },
        { ev: "complete", run: "t2", text: "B" },
        { running: false },
      ],
      expected: ["user: one", "completed: A", "user: two", "completed: B"],
    },
    {
      name: "a late completion and a late error of the old run",
      steps: [
        { send: "one" },
        { ev: "complete", run: "t1", text: "A" },
        { send: "two" },
        { ev: "complete", run: "t1", text: "LATE" },
        { running: true },
        { ev: "error", run: "t1", text: "boom" },
        { running: true },
        { ev: "delta", run: "t2", text: "B" },
        { ev: "error", run: "t1", text: "Run aborted by user" },
        { running: true },
        { ev: "complete", run: "t2", text: "B" },
        { running: false },
      ],
      expected: ["user: one", "completed: A", "user: two", "completed: B"],
    },
    {
      name: "two runs interleaved, the new one's first event before the old one's last",
      steps: [
        { send: "one" },
        { ev: "delta", run: "t1", text: "A" },
        { ev: "complete", run: "t1", text: "A" },
        { send: "two" },
        { ev: "delta", run: "t2", text: "B" },
        { ev: "delta", run: "t1", text: "LATE" },
        { ev: "step", run: "t1", text: "late_tool" },
        { ev: "sub", run: "t1", text: "late_sub" },
        { ev: "delta", run: "t2", text: "C" },
        { ev: "sub", run: "t2", text: "reviewer" },
        { ev: "complete", run: "t1", text: "LATE" },
        { running: true },
        { ev: "complete", run: "t2" },
      ],
      expected: ["user: one", "completed: A", "user: two", "completed: BC"],
    },
    {
      name: "the runtime chose its own run ids: learned from the first event, old ones never taken",
      ids: { t1: "srv_1", t2: "srv_2" },
      steps: [
        { send: "one" },
        { ev: "delta", run: "t1", text: "A" },
        { ev: "complete", run: "t1" },
        { send: "two" },
        { ev: "delta", run: "t1", text: "LATE" },
        { ev: "delta", run: "t2", text: "B" },
        { ev: "complete", run: "t1", text: "LATE" },
        { running: true },
        { ev: "complete", run: "t2" },
      ],
      expected: ["user: one", "completed: A", "user: two", "completed: B"],
    },
    {
      name: "a stopped run's confirmation ends its turn; its later events do not reach the next",
      steps: [
        { send: "one" },
        { ev: "delta", run: "t1", text: "A" },
        { stop: true },
        // Stop waits for the run to confirm.
        { running: true },
        { ev: "error", run: "t1", text: "Run aborted by user" },
        { running: false },
        { send: "two" },
        { ev: "delta", run: "t1", text: "LATE" },
        { ev: "error", run: "t1", text: "Run aborted by user" },
        { ev: "delta", run: "t2", text: "B" },
        { running: true },
        { ev: "complete", run: "t2" },
      ],
      expected: ["user: one", "stopped: A", "user: two", "completed: B"],
    },
  ])("$name", async ({ steps, ids, expected }) => {
    const chatId = await play(steps, ids);
    expect(shown(chatId)).toEqual(expected);
    expect(chatSnapshot.value).toEqual({ chat_id: chatId, running: false, message_count: 4 });
    // The kept messages are the shown ones, in the same order.
    await vi.waitFor(async () => {
      const kept = await db().chat_messages.where("chat_id").equals(chatId).sortBy("created_at");
      expect(kept.map((m) => (m.role === "user" ? `user: ${m.text}` : `${m.status}: ${m.text}`))).toEqual(expected);
    });
    openChatId.value = null;
  });

  it("a send refused while the turn runs, and an event of another chat, change nothing", async () => {
    const chatId = await play([{ send: "one" }]);
    expect(() => chat.send(chatId, "two")).toThrow("This chat is already running");
    emit("tzagent-run-complete", { chat_id: "another", run_id: requests.at(-1)!.run_id, fullMessage: "X" });
    expect(isRunning(chatId)).toBe(true);
    emit("tzagent-run-complete", { chat_id: chatId, run_id: requests.at(-1)!.run_id, fullMessage: "done" });
    expect(shown(chatId)).toEqual(["user: one", "completed: done"]);
    expect(aborts).toEqual([expect.any(String)]);
  });
});
