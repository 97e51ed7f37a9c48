import { beforeAll, describe, expect, it } from "vitest";
import type { TaskEvent, TaskSnapshot } from "../../features/contract";
import { createTranslator, switchLanguage, t } from "../../locales/i18n";
import { SUPPORTED_LOCALES } from "../../locales/index";
import { formatPercent } from "../../locales/format";
import { TaskAnnouncer, taskAnnouncementText } from "./announce";

const task = (id: string, extra: Partial<TaskSnapshot> = {}): TaskSnapshot => ({
  id,
  file_path: `/m/${id}.mp3`,
  file_name: `${id}.mp3`,
  file_kind: "audio",
  source: "gui",
  status: "processing",
  stage: "transcribing",
  progress: 0,
  created_at_ms: 0,
  ...extra,
});

const submitted = (id: string, source: TaskSnapshot["source"] = "gui"): TaskEvent => ({ type: "submitted", task: task(id, { status: "queued", stage: undefined, source }) });
const progress = (id: string, percent: number, source: TaskSnapshot["source"] = "gui"): TaskEvent => ({ type: "progress", task: task(id, { progress: percent, source }) });
const completed = (id: string): TaskEvent => ({ type: "completed", task_id: id });
const failed = (id: string): TaskEvent => ({
  type: "failed",
  task: task(id, { status: "failed", stage: undefined, error: { code: "409006", message: "未检测到语音" } }),
});

// Replays events (at their times in seconds) as the shell's synchronisation
// does, the list giving the task of an event that carries only its id.
function heard(steps: Array<[number, TaskEvent]>): string[] {
  const announcer = new TaskAnnouncer();
  const active = new Map<string, TaskSnapshot>();
  const out: string[] = [];
  for (const [seconds, event] of steps) {
    const before = "task" in event ? event.task : active.get(event.task_id);
    if ("task" in event) active.set(event.task.id, event.task);
    else active.delete(event.task_id);
    const said = announcer.handle(event, before, seconds * 1000);
    if (said) out.push(taskAnnouncementText(said, t, "en"));
  }
  return out;
}

// An import that runs from 11 % to 76 % in 12 seconds, an event a second.
const steadyRun = (id: string, from = 0): Array<[number, TaskEvent]> =>
  Array.from({ length: 12 }, (_, i) => [from + i + 1, progress(id, Math.round(11 + (65 * (i + 1)) / 12))]);

beforeAll(() => createTranslator("en"));

describe("task announcements", () => {
  it.each([
    [
      "a steady run: a quarter at a time, seconds apart",
      [[0, submitted("a")], ...steadyRun("a"), [13, completed("a")]],
      // 49 % at 7 s lies below a half; 54 % at 8 s is the first half told; 76 % at
      // 12 s comes 4 s after it and waits for the next event, which ends the task.
      ["a.mp3: Transcribing (27%)", "a.mp3: Transcribing (54%)", 'Finished transcribing "a.mp3"'],
    ],
    ["a jump over several quarters is told once", [[0, progress("a", 11)], [1, progress("a", 80)], [2, progress("a", 90)]], ["a.mp3: Transcribing (80%)"]],
    [
      "a quarter held back by the gap is told with the first event after it",
      [[0, progress("a", 30)], [1, progress("a", 60)], [4, progress("a", 61)], [5, progress("a", 62)], [6, progress("a", 63)]],
      ["a.mp3: Transcribing (30%)", "a.mp3: Transcribing (62%)"],
    ],
    [
      "short files back to back: each end, their progress drowned by the ends",
      [
        [0, progress("a", 50)],
        [0.5, completed("a")],
        [1, progress("b", 50)],
        [1.5, failed("b")],
        [2, progress("c", 99)],
        [2.5, completed("c")],
      ],
      ["a.mp3: Transcribing (50%)", 'Finished transcribing "a.mp3"', 'Couldn\'t transcribe "b.mp3": No speech was detected', 'Finished transcribing "c.mp3"'],
    ],
    [
      "a retried task is followed again from its start",
      [[0, progress("a", 80)], [10, failed("a")], [20, { type: "retried", task: task("a", { status: "queued", stage: undefined }) }], [30, progress("a", 30)]],
      ["a.mp3: Transcribing (80%)", 'Couldn\'t transcribe "a.mp3": No speech was detected', "a.mp3: Transcribing (30%)"],
    ],
    ["queued tasks and the first quarter say nothing", [[0, submitted("a")], [10, progress("a", 24)]], []],
    ["the agent server's tasks are not told", [[0, submitted("m", "mcp")], [10, progress("m", 60, "mcp")], [20, completed("m")]], []],
    ["an end whose task the list never held is not told", [[0, completed("x")]], []],
  ] as Array<[string, Array<[number, TaskEvent]>, string[]]>)("%s", (_name, steps, texts) => {
    expect(heard(steps)).toEqual(texts);
  });

  it("names the file and the progress in every language", async () => {
    const english = { progress: "", completed: "", failed: "" };
    for (const locale of SUPPORTED_LOCALES) {
      await switchLanguage(locale);
      const said = {
        progress: taskAnnouncementText({ kind: "progress", task: task("季度会议", { progress: 42 }) }, t, locale),
        completed: taskAnnouncementText({ kind: "completed", name: "季度会议.mp3" }, t, locale),
        failed: taskAnnouncementText({ kind: "failed", task: (failed("季度会议") as { task: TaskSnapshot }).task }, t, locale),
      };
      for (const text of Object.values(said)) expect(text, locale).toContain("季度会议.mp3");
      expect(said.progress, locale).toContain(t("tasks:status.transcribing"));
      expect(said.progress, locale).toContain(formatPercent(42, locale));
      expect(said.failed, locale).toContain(t("errors:409006"));
      if (locale === "en") Object.assign(english, said);
      else for (const kind of ["completed", "failed"] as const) expect(said[kind], `${locale} ${kind}`).not.toBe(english[kind]);
    }
    await switchLanguage("en");
  });
});
