import { afterEach, describe, expect, it } from "vitest";
import type { HistoryItem, TaskSnapshot } from "../contract";
import { discardOrFinished } from "./discard";
import { useTaskStore } from "./store";

const task = { id: "t1", file_path: "/m/t1.wav", file_name: "t1.wav", file_kind: "audio", source: "gui", status: "processing", progress: 90, created_at_ms: 1 } as TaskSnapshot;
const record = { task_id: "t1", file_name: "t1.wav" } as unknown as HistoryItem;

// The back end as the discard meets it: the discard's answer, and whether the
// transcript is already stored.
function install(discard: "ok" | string, stored: boolean) {
  const calls: string[] = [];
  const bridge = {
    async invoke(command: string) {
      calls.push(command);
      if (command === "discard_task") {
        if (discard !== "ok") throw { code: discard, message: "refused" };
        return null;
      }
      if (command === "get_transcription_result") {
        if (!stored) throw { code: "410004", message: "missing" };
        return { task_id: "t1", segments: [] };
      }
      if (command === "list_history") return [record];
      throw new Error(`unexpected ${command}`);
    },
  };
  (globalThis as { window?: unknown }).window = { __PMX_BRIDGE__: bridge };
  useTaskStore.setState({ activeTasks: [task], history: [] });
  return calls;
}

describe("discardOrFinished", () => {
  const saved = (globalThis as { window?: unknown }).window;
  afterEach(() => {
    (globalThis as { window?: unknown }).window = saved;
  });

  it.each([
    ["a discarded task leaves the list", "ok", false, "discarded", ["discard_task"], []],
    ["a task that completed meanwhile is told finished and the history reloaded", "408003", true, "finished", ["discard_task", "get_transcription_result", "list_history"], [record]],
  ] as const)("%s", async (_name, discard, stored, outcome, calls, history) => {
    const seen = install(discard, stored);
    await expect(discardOrFinished("t1")).resolves.toBe(outcome);
    expect(seen).toEqual(calls);
    expect(useTaskStore.getState().activeTasks).toEqual([]);
    expect(useTaskStore.getState().history).toEqual(history);
  });

  it.each([
    ["a task that is gone without a transcript", "408003", false],
    ["any other refusal", "408900", true],
  ])("%s is still an error", async (_name, code, stored) => {
    install(code, stored);
    await expect(discardOrFinished("t1")).rejects.toMatchObject({ code });
    expect(useTaskStore.getState().activeTasks).toEqual([task]);
  });
});
