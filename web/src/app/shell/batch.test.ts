import { beforeAll, describe, expect, it } from "vitest";
import type { TaskEvent, TaskSnapshot } from "../../features/contract";
import { createTranslator, t } from "../../locales/i18n";
import { BatchTracker, batchNotificationText, type BatchSummary } from "./batch";

const task = (id: string, status: TaskSnapshot["status"] = "processing", source: TaskSnapshot["source"] = "gui"): TaskSnapshot => ({
  id,
  file_path: `/m/${id}.mp3`,
  file_name: `${id}.mp3`,
  file_kind: "audio",
  source,
  status,
  progress: 0,
  created_at_ms: 0,
});

// Replays events against a task list the way the shell's synchronisation does.
function run(steps: Array<[number, TaskEvent]>, initial: TaskSnapshot[] = []) {
  const tracker = new BatchTracker();
  let active = [...initial];
  const sent: Array<BatchSummary | null> = [];
  for (const [now, event] of steps) {
    const before = "task" in event ? event.task : active.find((x) => x.id === event.task_id);
    if ("task" in event) active = [...active.filter((x) => x.id !== event.task.id), event.task];
    else active = active.filter((x) => x.id !== event.task_id);
    const summary = tracker.handle(event, before, active, now);
    if (summary) sent.push(summary);
  }
  return sent;
}

const submitted = (id: string, source: TaskSnapshot["source"] = "gui"): TaskEvent => ({ type: "submitted", task: task(id, "queued", source) });
const completed = (id: string): TaskEvent => ({ type: "completed", task_id: id });
const failed = (id: string): TaskEvent => ({ type: "failed", task: task(id, "failed") });

beforeAll(() => createTranslator("en"));

describe("batch notification", () => {
  it.each([
    [
      "three files → one notice",
      [[0, submitted("a")], [0, submitted("b")], [0, submitted("c")], [1000, completed("a")], [2000, completed("b")], [3000, completed("c")]],
      ["Finished transcribing 3 files"],
    ],
    ["one short file → none", [[0, submitted("a")], [10_000, completed("a")]], []],
    ["one long file → named", [[0, submitted("a")], [20_000, completed("a")]], ['Finished transcribing "a.mp3"']],
    [
      "two finished, one failed",
      [[0, submitted("a")], [0, submitted("b")], [0, submitted("c")], [1, failed("a")], [2, completed("b")], [3, completed("c")]],
      ["Transcribed 2 files, 1 failed"],
    ],
    [
      "a retried failure leaves the count",
      [
        [0, submitted("a")],
        [0, submitted("b")],
        [1, failed("a")],
        [2, { type: "retried", task: task("a", "queued") }],
        [3, completed("b")],
        [4, completed("a")],
      ],
      ["Finished transcribing 2 files"],
    ],
    ["two failures", [[0, submitted("a")], [0, submitted("b")], [1, failed("a")], [2, failed("b")]], ["Couldn't transcribe 2 files"]],
    ["agent tasks never count", [[0, submitted("a", "mcp")], [0, submitted("b", "mcp")], [30_000, completed("a")], [30_000, completed("b")]], []],
  ] as Array<[string, Array<[number, TaskEvent]>, string[]]>)("%s", (_name, steps, texts) => {
    expect(run(steps).map((s) => batchNotificationText(s!, t))).toEqual(texts);
  });

  it("waits while an agent task is the only one left running", () => {
    const sent = run([
      [0, submitted("a")],
      [0, submitted("m", "mcp")],
      [20_000, completed("a")],
    ]);
    expect(sent.map((s) => batchNotificationText(s!, t))).toEqual(['Finished transcribing "a.mp3"']);
  });
});
