import { afterEach, describe, expect, it } from "vitest";

import { clearTurn, currentTurn, flushTurns, liveText, setTurn, turns } from "./state";
import { applyEvent, newTurn } from "./stream";

const delta = (text: string) => ({ chat_id: "c", run_id: "r", delta: text, iteration: 0 });

describe("turn state", () => {
  afterEach(() => clearTurn("c"));

  it("applies events at once, shows them once per flush, and re-renders only the text while text streams", () => {
    setTurn("c", newTurn(0, "m1"));
    flushTurns();
    const text = liveText("c");
    let t = currentTurn("c")!;
    t = applyEvent(t, "tzagent-run-message-delta", delta("a"), 1);
    setTurn("c", t);
    flushTurns();
    const shown = turns.value.c;
    expect(shown?.status).toBe("streaming");
    // 500 deltas before the next frame: the plain state has them all, the views nothing yet.
    for (let i = 0; i < 500; i++) {
      t = applyEvent(currentTurn("c")!, "tzagent-run-message-delta", delta("x"), 2);
      setTurn("c", t);
    }
    expect(currentTurn("c")!.text).toBe(`a${"x".repeat(500)}`);
    expect(text.value).toBe("a");
    flushTurns();
    expect(text.value).toBe(`a${"x".repeat(500)}`);
    // Only the text grew: the shown turn (and everything that reads it) stays as it was.
    expect(turns.value.c).toBe(shown);

    setTurn("c", applyEvent(currentTurn("c")!, "tzagent-run-complete", { chat_id: "c", fullMessage: "final" }, 3));
    flushTurns();
    expect(turns.value.c?.status).toBe("completed");
    expect(text.value).toBe("final");

    clearTurn("c");
    expect(turns.value.c).toBeUndefined();
    expect(currentTurn("c")).toBeUndefined();
  });
});
