// One assistant turn: narration, tool steps (collapsible, with input, outcome and
// duration), sub-agents, iteration boundaries and the text.
import { AlertTriangle, Check, ChevronRight, CircleSlash, Loader2, X } from "lucide-preact";

import type { ChatMessageRow } from "../../store/db";
import { ChatText, Markdown } from "./Markdown";
import { liveText } from "./state";
import type { StepItem, Subagent, Turn, TurnItem } from "./stream";

export function formatDuration(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return "";
  if (ms < 1000) return `${Math.round(ms)} ms`;
  if (ms < 60000) return `${(ms / 1000).toFixed(1)} s`;
  return `${Math.floor(ms / 60000)} min ${Math.round((ms % 60000) / 1000)} s`;
}

function show(v: unknown): string {
  if (v === null || v === undefined) return "";
  if (typeof v === "string") return v;
  try {
    return JSON.stringify(v, null, 2);
  } catch {
    return String(v);
  }
}

// Steps the person opened, so a step stays open when its turn ends and becomes a message.
const openSteps = new Set<string>();
const stepKey = (step: StepItem) => `${step.id}@${step.startedAt}`;

function Step({ step }: { step: StepItem }) {
  const icon =
    step.status === "running" ? (
      <Loader2 size={16} class="spin" aria-hidden="true" />
    ) : step.status === "failed" ? (
      <X size={16} class="failed" aria-hidden="true" />
    ) : (
      <Check size={16} class="ok" aria-hidden="true" />
    );
  const args = show(step.args);
  const result = show(step.result);
  const error = step.error === true || step.error === false || step.error === null ? "" : show(step.error);
  return (
    <details
      class={`step ${step.status}`}
      data-step={step.id}
      data-status={step.status}
      open={openSteps.has(stepKey(step))}
      onToggle={(e) => {
        if (e.currentTarget.open) openSteps.add(stepKey(step));
        else openSteps.delete(stepKey(step));
      }}
    >
      <summary>
        <ChevronRight size={14} class="chev" aria-hidden="true" />
        {icon}
        <span class="step-tool mono">{step.tool}</span>
        <span class="sr-only">{step.status}</span>
        <span class="spacer" />
        <span class="secondary">{step.status === "running" ? "running" : formatDuration(step.durationMs)}</span>
      </summary>
      <div class="step-body">
        {args ? (
          <>
            <div class="step-label">Input</div>
            <pre class="mono">{args}</pre>
          </>
        ) : null}
        {result ? (
          <>
            <div class="step-label">{step.status === "failed" ? "Error" : "Result"}</div>
            <pre class="mono">{result}</pre>
          </>
        ) : null}
        {error ? <pre class="mono">{error}</pre> : null}
      </div>
    </details>
  );
}

function Item({ item }: { item: TurnItem }) {
  switch (item.kind) {
    case "step":
      return <Step step={item} />;
    case "narration":
      return <p class="narration">{item.text}</p>;
    case "boundary":
      return (
        <div class="boundary" role="separator">
          <span>
            Iteration {item.iteration + 1} done{item.reason ? ` · ${item.reason}` : ""}
          </span>
        </div>
      );
    case "text":
      return <Markdown text={item.text} />;
    case "notice":
      return <p class="notice">{item.text}</p>;
  }
}

function Subagents({ list }: { list: readonly Subagent[] }) {
  if (list.length === 0) return null;
  return (
    <ul class="subagents" aria-label="Sub-agents">
      {list.map((s) => (
        <li key={s.runId}>
          <span class="badge">{s.status}</span> <strong>{s.role || "sub-agent"}</strong>
          {s.goal ? <span class="secondary"> · {s.goal}</span> : null}
          {s.summary ? <div class="secondary">{s.summary}</div> : null}
        </li>
      ))}
    </ul>
  );
}

const statusText: Record<Turn["status"], string> = {
  thinking: "Thinking…",
  starting: "Starting the local agent server…",
  streaming: "Working…",
  completed: "",
  error: "",
  stopped: "Stopped",
};

// What a turn did, in order. A running turn and its kept message show the same parts in
// the same places, so a turn that ends keeps its layout.
function Parts({ items, subagents }: { items: readonly TurnItem[]; subagents: readonly Subagent[] }) {
  return (
    <>
      {items.map((item, i) => (
        <Item key={i} item={item} />
      ))}
      <Subagents list={subagents} />
    </>
  );
}

// One message of the chat: a kept message (`m`), or the turn that runs now (`live`; its
// text comes from the chat's live text signal, the turn itself may be a frame behind).
// Both show the same parts in the same places, and the chat gives a turn the key of the
// message it becomes, so when a turn ends its elements stay: nothing folds away or moves,
// and a long answer is not rendered and laid out again.
export function ChatMessage({ m, live }: { m?: ChatMessageRow; live?: { turn: Turn; chatId: string } }) {
  if (live) {
    const { turn, chatId } = live;
    const busy = turn.status === "thinking" || turn.status === "starting";
    return (
      <article class="msg assistant live" aria-busy="true" data-turn-status={turn.status}>
        <Parts items={turn.items} subagents={turn.subagents} />
        {turn.text ? <ChatText text="" live={liveText(chatId)} /> : null}
        {busy || turn.text === "" ? (
          <p class="status-line secondary">
            <Loader2 size={14} class="spin" aria-hidden="true" /> {statusText[turn.status]}
          </p>
        ) : null}
        {null}
      </article>
    );
  }
  if (!m) return null;
  if (m.role === "user") {
    return (
      <article class="msg user" data-role="user">
        <div class="user-text">{m.text}</div>
      </article>
    );
  }
  const items = (m.items ?? []) as TurnItem[];
  const steps = items.filter((i) => i.kind === "step").length;
  const subagents = (m.subagents ?? []) as Subagent[];
  const facts = [steps > 0 ? `${steps} step${steps === 1 ? "" : "s"}` : "", m.duration_ms ? formatDuration(m.duration_ms) : ""].filter((f) => f !== "");
  return (
    <article class={`msg assistant ${m.status ?? ""}`} data-role="assistant" data-status={m.status ?? ""}>
      <Parts items={items} subagents={subagents} />
      {m.text ? <ChatText text={m.text} /> : null}
      {m.status === "stopped" || facts.length > 0 ? (
        <p class="ended secondary">
          {m.status === "stopped" ? (
            <>
              <CircleSlash size={14} aria-hidden="true" /> Stopped{facts.length > 0 ? " · " : ""}
            </>
          ) : null}
          {facts.join(" · ")}
        </p>
      ) : null}
      {m.error ? (
        <p class="run-error" role="alert">
          <AlertTriangle size={16} aria-hidden="true" /> <span data-run-error="">{m.error}</span>
        </p>
      ) : null}
    </article>
  );
}
