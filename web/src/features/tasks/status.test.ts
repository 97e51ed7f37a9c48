import { describe, expect, it } from "vitest";
import { formatDuration, mediaFileExtensions, taskStatusText } from "./status";

const t = (key: string) => ({
  "tasks:status.queued": "Queued",
  "tasks:status.processing": "Processing",
  "tasks:status.diarizing": "Identifying speakers",
  "tasks:status.transcribing": "Transcribing",
  "tasks:status.failed": "Transcription failed",
})[key] ?? key;

describe("taskStatusText", () => {
  it.each([
    [{ status: "queued", progress: 0 }, "en", "Queued"],
    [{ status: "processing", stage: "diarizing", progress: 40 }, "en", "Identifying speakers (40%)"],
    [{ status: "processing", stage: null, progress: 5 }, "en", "Processing (5%)"],
    [{ status: "processing", stage: "transcribing", progress: 62 }, "ja", "Transcribing (62%)"],
    [{ status: "failed", progress: 10, error: { code: "499999", message: " disk on fire " } }, "en", "Operation failed"],
    [{ status: "failed", progress: 10 }, "en", "Transcription failed"],
  ] as const)("%j in %s", (task, locale, text) => {
    expect(taskStatusText(task, t, locale)).toBe(text);
  });
});

describe("formatDuration", () => {
  it.each([
    [undefined, "--:--"],
    [0, "--:--"],
    [-5, "--:--"],
    [59_999, "00:59"],
    [61_000, "01:01"],
    [3_725_000, "62:05"],
  ])("%s ms reads %s", (ms, text) => expect(formatDuration(ms)).toBe(text));
});

it("offers the 30 media extensions in their order", () => {
  expect(mediaFileExtensions).toHaveLength(30);
  expect([mediaFileExtensions[0], mediaFileExtensions[16], mediaFileExtensions[29]]).toEqual(["wav", "mp4", "vob"]);
});
