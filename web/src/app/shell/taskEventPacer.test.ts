import { describe, expect, it, vi } from "vitest";
import type { TaskEvent, TaskSnapshot } from "../../features/contract";
import { TaskEventPacer } from "./taskEventPacer";

const task = (id: string, progress: number): TaskSnapshot => ({
  id,
  file_path: `/m/${id}.wav`,
  file_name: `${id}.wav`,
  file_kind: "audio",
  source: "gui",
  status: "processing",
  progress,
  created_at_ms: 0,
});
const progress = (id: string, percent: number): TaskEvent => ({ type: "progress", task: task(id, percent) });
const label = (event: TaskEvent) => ("task" in event ? `${event.task.id}${event.task.progress}` : `${event.type}:${event.task_id}`);
const turnEnd = () => new Promise<void>((resolve) => queueMicrotask(resolve));

// Events pushed in one script run: the turns in which the page applied them.
async function turns(events: TaskEvent[]): Promise<string[][]> {
  const applied: string[][] = [[]];
  const resumes: Array<() => void> = [];
  const pacer = new TaskEventPacer(
    (event) => applied[applied.length - 1].push(label(event)),
    (resume) => resumes.push(resume),
  );
  events.forEach((event) => pacer.push(event));
  while (resumes.length > 0) {
    await turnEnd();
    applied.push([]);
    resumes.shift()!();
  }
  return applied;
}

describe("TaskEventPacer", () => {
  it.each([
    ["distinct tasks share one turn", [progress("a", 1), progress("b", 1), progress("c", 1)], [["a1", "b1", "c1"]]],
    [
      "a task's second change waits for the next turn, and the events behind it too",
      [progress("a", 1), progress("b", 1), progress("a", 15), progress("a", 20), progress("c", 1)],
      [["a1", "b1"], ["a15"], ["a20", "c1"]],
    ],
    [
      "an event by id counts as a change of its task",
      [progress("a", 99), { type: "completed", task_id: "a" }, progress("b", 1)],
      [["a99"], ["completed:a", "b1"]],
    ],
  ] as Array<[string, TaskEvent[], string[][]]>)("%s", async (_name, events, expected) => {
    expect(await turns(events)).toEqual(expected);
  });

  it("starts afresh in the next script run", async () => {
    const applied: string[] = [];
    const pacer = new TaskEventPacer(
      (event) => applied.push(label(event)),
      () => {
        throw new Error("nothing should wait");
      },
    );
    pacer.push(progress("a", 1));
    await turnEnd();
    pacer.push(progress("a", 2));
    expect(applied).toEqual(["a1", "a2"]);
  });

  it("resumes by itself in a later task", async () => {
    const applied: string[] = [];
    const pacer = new TaskEventPacer((event) => applied.push(label(event)));
    pacer.push(progress("a", 1));
    pacer.push(progress("a", 2));
    expect(applied).toEqual(["a1"]);
    await vi.waitFor(() => expect(applied).toEqual(["a1", "a2"]));
  });

  it("goes on after an event whose handling throws", async () => {
    const applied: string[] = [];
    const pacer = new TaskEventPacer((event) => {
      if (label(event) === "a1") throw new Error("broken");
      applied.push(label(event));
    });
    pacer.push(progress("a", 1));
    pacer.push(progress("b", 1));
    expect(applied).toEqual(["b1"]);
  });
});
