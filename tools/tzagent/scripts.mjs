// Scripted runs. The first word of the run's input picks one:
//   /stream N [SIZE]  N message deltas of SIZE characters (default 20) as fast as the
//                     client reads them, then completion (benchmarks)
//   /markdown KB      an answer of about KB kilobytes of Markdown (headings, paragraphs,
//                     lists, code blocks) in deltas of about 100 characters, each holding
//                     its own word "q{index}x" (benchmarks find a delta in the page by it)
//   /slow [SECONDS]   one short delta every 200 ms for SECONDS (default 60): a run to stop
//   /status CODE      the run request itself is answered with that HTTP status
//   /quiet            a run that streams one delta and ends without a completion
//   /late             a short answer and its completion, then, with the stream held open
//                     until the chat's next run has sent two events, a late delta
//                     and a second completion of this run (what a chat must not take
//                     into its next turn)
//   anything else     the demo turn: every event kind, and when the request carries the
//                     command-bus address, real calls to the desktop (catalog, state, then
//                     opening a record form and filling one of its fields)
import { driveDesktop } from "./bus.mjs";

const stamp = () => new Date().toISOString();

function chunks(text, size) {
  const out = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
}

async function say(ctx, text, iteration) {
  for (const delta of chunks(text, 7)) {
    await ctx.send({ event: "message.delta", delta, iteration, timestamp: stamp() });
    await ctx.sleep(ctx.delayMs);
  }
}

// One tool step: started (with its input as preview), then completed with its result
// and duration; `work` returns {result, error}.
async function step(ctx, trace, { id, tool, preview, iteration }, work) {
  await ctx.send({ event: "tool.started", step_id: id, tool, preview, iteration, timestamp: stamp() });
  const t0 = performance.now();
  let outcome;
  try {
    outcome = await work();
  } catch (e) {
    outcome = { result: String(e.message ?? e), error: true };
  }
  await ctx.sleep(ctx.delayMs);
  const duration = Math.round(performance.now() - t0);
  await ctx.send({
    event: "tool.completed",
    step_id: id,
    duration,
    result: outcome.result,
    error: outcome.error === true,
    timestamp: stamp(),
  });
  trace.push({ step_id: id, tool, status: outcome.error === true ? "failed" : "completed", duration });
  return outcome;
}

async function demo(ctx) {
  const t0 = performance.now();
  const { run } = ctx;
  const trace = [];
  await ctx.send({ event: "activity.narration", step_id: "narration_1", iteration: 0, text: "Reading the request", timestamp: stamp() });
  await ctx.sleep(ctx.delayMs);
  await say(ctx, "Let me look at what the desktop offers first.", 0);

  let done = [];
  if (run.bus) {
    done = await driveDesktop(ctx, run, trace, step);
  } else {
    await step(ctx, trace, { id: "step_1", tool: "workspace.list", preview: { path: "." }, iteration: 0 }, async () => ({
      result: "3 entries: notes/, plan.md, todo.md",
    }));
    await step(ctx, trace, { id: "step_2", tool: "web.fetch", preview: { url: "https://example.invalid/" }, iteration: 0 }, async () => ({
      result: "network access is off in this runtime",
      error: true,
    }));
    done = ["listed the workspace", "tried to fetch a page (refused: network access is off)"];
  }

  const sub = `${run.run_id}_sub_1`;
  await ctx.send({ event: "subagent.status", run_id: sub, parent_run_id: run.run_id, role: "reviewer", goal: "Check the answer" });
  await ctx.sleep(ctx.delayMs);
  await ctx.send({
    event: "subagent.status",
    run_id: sub,
    parent_run_id: run.run_id,
    role: "reviewer",
    goal: "Check the answer",
    status: "completed",
    summary: "Looks right.",
  });
  await ctx.send({ event: "iteration.boundary", iteration: 0, has_tools: true, reason: "tool_calls", timestamp: stamp() });
  await ctx.send({ event: "ping", timestamp: stamp() });

  const answer =
    "**Done.** Here is what I did:\n\n" +
    done.map((d) => `- ${d}\n`).join("") +
    "\nYou wrote:\n\n> " +
    (run.input || "(nothing)").replace(/\n/g, "\n> ") +
    "\n";
  await say(ctx, answer, 1);
  await ctx.send({
    event: "run.completed",
    output: answer,
    duration_sec: Math.round(performance.now() - t0) / 1000,
    execution_trace: trace,
  });
}

function streamDeltas(count, size) {
  const piece = "abcdefghijklmnopqrstuvwxyz0123456789".repeat(Math.ceil(size / 36) + 1);
  return async (ctx) => {
    let full = "";
    for (let i = 0; i < count; i++) {
      // Each delta is unique (its index leads), so a lost or repeated delta shows in the text.
      const head = `${i}:`;
      const delta = (head + piece).slice(0, Math.max(size, head.length));
      full += delta;
      await ctx.send({ event: "message.delta", delta, iteration: 0 });
    }
    await ctx.send({ event: "run.completed", output: full, duration_sec: 0, execution_trace: [] });
  };
}

// Deltas of a Markdown document: each one a line or a sentence that holds its index.
export function markdownDeltas(kilobytes) {
  const words = ["the", "runtime", "answers", "with", "a", "plan", "for", "each", "record", "and", "its", "notes"];
  const out = [];
  let size = 0;
  let k = 0;
  const push = (text) => {
    out.push(text);
    size += text.length;
  };
  const sentence = () => {
    const n = k++;
    const body = Array.from({ length: 12 }, (_, i) => words[(n + i) % words.length]).join(" ");
    return `${body.slice(0, 1).toUpperCase()}${body.slice(1)} q${n}x, with **bold** and \`code\`. `;
  };
  while (size < kilobytes * 1024) {
    const section = k;
    push(`## Section q${k++}x\n\n`);
    for (let i = 0; i < 6; i++) push(sentence());
    push(`end q${k++}x.\n\n`);
    for (let i = 0; i < 4; i++) push(`- Item q${k++}x: ${words[i]} ${words[i + 1]} [link](https://example.invalid/${section}/${i})\n`);
    push("\n```js\n");
    for (let i = 0; i < 4; i++) push(`const q${k++}x = ${i} * ${section}; // step ${i}\n`);
    push("```\n\n");
  }
  return out;
}

function markdown(kilobytes) {
  return async (ctx) => {
    let full = "";
    for (const delta of markdownDeltas(kilobytes)) {
      full += delta;
      await ctx.send({ event: "message.delta", delta, iteration: 0 });
    }
    await ctx.send({ event: "run.completed", output: full, duration_sec: 0, execution_trace: [] });
  };
}

function slow(seconds) {
  return async (ctx) => {
    const end = performance.now() + seconds * 1000;
    let n = 0;
    while (performance.now() < end && !ctx.closed()) {
      await ctx.send({ event: "message.delta", delta: `tick ${++n}. `, iteration: 0 });
      await ctx.sleep(200);
    }
    if (!ctx.closed()) await ctx.send({ event: "run.completed", output: null, duration_sec: seconds, execution_trace: [] });
  };
}

// The text this run sends after its completion; it must never show in another turn.
export const LATE_TEXT = "LATE TEXT OF THE EARLIER RUN";

async function lateAfterCompletion(ctx) {
  const answer = "The earlier answer.";
  await say(ctx, answer, 0);
  await ctx.send({ event: "run.completed", output: answer, duration_sec: 0, execution_trace: [] });
  // Two events of the next run: the page has most likely seen its first by then.
  const next = await ctx.nextRunOfChat(2, 20000);
  if (!next || ctx.closed()) return;
  await ctx.send({ event: "message.delta", delta: LATE_TEXT, iteration: 0 });
  await ctx.send({ event: "tool.started", step_id: "late_step", tool: "late.tool", preview: null, iteration: 0, timestamp: stamp() });
  await ctx.send({ event: "run.completed", output: LATE_TEXT, duration_sec: 0, execution_trace: [] });
}

export function planRun(input) {
  const words = input.trim().split(/\s+/);
  const num = (s, dflt, max) => {
    const n = Number.parseInt(s ?? "", 10);
    return Number.isFinite(n) && n > 0 ? Math.min(n, max) : dflt;
  };
  switch (words[0]) {
    case "/stream":
      return { name: "stream", play: streamDeltas(num(words[1], 100, 100000), num(words[2], 20, 4096)) };
    case "/markdown":
      return { name: "markdown", play: markdown(num(words[1], 200, 4096)) };
    case "/slow":
      return { name: "slow", play: slow(num(words[1], 60, 3600)) };
    case "/status": {
      const code = num(words[1], 500, 599);
      return { name: "status", httpStatus: code >= 300 ? code : 500, play: async () => {} };
    }
    case "/late":
      return { name: "late", play: lateAfterCompletion };
    case "/quiet":
      return {
        name: "quiet",
        play: async (ctx) => ctx.send({ event: "message.delta", delta: "and then silence", iteration: 0 }),
      };
    default:
      return { name: "demo", play: demo };
  }
}
