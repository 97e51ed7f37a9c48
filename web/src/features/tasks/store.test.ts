import { describe, expect, it } from "vitest";
import type { TaskSnapshot } from "../contract";
import { upserted } from "./store";

const task = (id: string, created_at_ms: number, progress = 0): TaskSnapshot => ({
  id,
  file_path: `/m/${id}.wav`,
  file_name: `${id}.wav`,
  file_kind: "audio",
  source: "gui",
  status: "queued",
  progress,
  created_at_ms,
});
const ids = (list: TaskSnapshot[]) => list.map((t) => `${t.id}@${t.created_at_ms}:${t.progress}`);

describe("upserted", () => {
  const list = [task("a", 5), task("b", 5), task("c", 7)];
  it.each([
    // One import creates many tasks in the same millisecond: a progress event
    // must not move its row behind the others.
    ["a change keeps the task's place among tasks of its millisecond", task("a", 5, 40), ["a@5:40", "b@5:0", "c@7:0"]],
    ["a new task goes after the tasks created at or before it", task("d", 5), ["a@5:0", "b@5:0", "d@5:0", "c@7:0"]],
    ["a new task older than all goes first", task("d", 1), ["d@1:0", "a@5:0", "b@5:0", "c@7:0"]],
    ["a new task newest of all goes last", task("d", 9), ["a@5:0", "b@5:0", "c@7:0", "d@9:0"]],
    ["a task whose creation time changed moves to its new place", task("a", 8), ["b@5:0", "c@7:0", "a@8:0"]],
  ])("%s", (_name, changed, expected) => {
    expect(ids(upserted(list, changed))).toEqual(expected);
    expect(ids(list)).toEqual(["a@5:0", "b@5:0", "c@7:0"]);
  });
});
