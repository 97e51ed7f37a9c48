import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { TranscriptionSegment } from "../contract";
import { BATCH_EXPORT_IN_FLIGHT, bytesToBase64, exportHistoryRecords } from "./exportFiles";

const seg = (text: string): TranscriptionSegment => ({ id: "s", start_ms: 0, end_ms: 1000, speaker: null, speaker_name: null, text });

// A bridge over an in-memory folder: exists, join and a create-new write that
// fails when the name is taken, as the shell's does.
// `delay` makes answers arrive out of order, as several records are in flight.
function fakeBridge(
  results: Record<string, TranscriptionSegment[] | Error>,
  files: Map<string, string>,
  options: { takenMeanwhile?: string; delay?: (command: string, args: Record<string, unknown>) => number } = {},
) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const fetching = { now: 0, most: 0 };
  return {
    calls,
    fetching,
    bridge: {
      async invoke(command: string, args: Record<string, unknown>) {
        calls.push([command, args]);
        const fetch = command === "get_transcription_result";
        if (fetch) fetching.most = Math.max(fetching.most, ++fetching.now);
        if (options.delay) await new Promise((resolve) => setTimeout(resolve, options.delay!(command, args)));
        if (fetch) fetching.now--;
        switch (command) {
          case "get_transcription_result": {
            const r = results[args.taskId as string];
            if (r instanceof Error) throw { code: "410004", message: r.message };
            return { task_id: args.taskId, segments: r };
          }
          case "shell:path.join":
            return (args.paths as string[]).join("/");
          case "shell:fs.exists":
            return files.has(args.path as string);
          case "shell:fs.write_file": {
            const path = args.path as string;
            if (path === options.takenMeanwhile) files.set(path, "someone else's");
            if (args.createNew !== true) throw new Error("batch writes must be create-new");
            if (files.has(path)) throw "failed to write: File exists";
            files.set(path, atob(args.base64 as string));
            return null;
          }
          case "shell:log.log":
            return null;
        }
        throw new Error(`unexpected ${command}`);
      },
      listen: async () => 1,
      unlisten: async () => undefined,
    },
  };
}

describe("batch export", () => {
  const saved = (globalThis as { window?: unknown }).window;
  beforeEach(() => {
    (globalThis as { window?: unknown }).window = {};
  });
  afterEach(() => {
    (globalThis as { window?: unknown }).window = saved;
  });
  const install = (fake: ReturnType<typeof fakeBridge>) => Object.assign(globalThis.window, { __PMX_BRIDGE__: fake.bridge });

  it("numbers names that collide and never replaces a file already in the folder", async () => {
    const files = new Map([["/out/a.txt", "keep me"]]);
    const fake = fakeBridge({ r1: [seg("one")], r2: [seg("two")], r3: [seg("three")] }, files);
    install(fake);
    const outcome = await exportHistoryRecords(
      [
        { task_id: "r1", file_name: "a.mp3" },
        { task_id: "r2", file_name: "a.wav" },
        { task_id: "r3", file_name: "a" },
      ],
      "/out",
      "Transcription result",
      "txt",
    );
    expect(outcome).toEqual({
      exportedIds: ["r1", "r2", "r3"],
      exportedPaths: ["/out/a (2).txt", "/out/a (3).txt", "/out/a (4).txt"],
      emptyCount: 0,
      failedCount: 0,
    });
    expect(files.get("/out/a.txt")).toBe("keep me");
    expect(files.get("/out/a (3).txt")).toBe("\xEF\xBB\xBFtwo\r\n");
  });

  it("counts blank records as empty and fetch or write failures as failed, and goes on", async () => {
    const files = new Map<string, string>();
    const fake = fakeBridge({ blank: [seg("  ")], gone: new Error("no such record"), raced: [seg("x")], ok: [seg("y")] }, files, {
      takenMeanwhile: "/out/raced.srt",
    });
    install(fake);
    const outcome = await exportHistoryRecords(
      [
        { task_id: "blank", file_name: "blank.wav" },
        { task_id: "gone", file_name: "gone.wav" },
        { task_id: "raced", file_name: "raced.wav" },
        { task_id: "ok", file_name: "con.mp3" },
      ],
      "/out",
      "Transcription result",
      "srt",
    );
    expect(outcome).toEqual({ exportedIds: ["ok"], exportedPaths: ["/out/_con.srt"], emptyCount: 1, failedCount: 2 });
    expect(files.get("/out/raced.srt")).toBe("someone else's");
    const logs = fake.calls.filter(([c]) => c === "shell:log.log").map(([, a]) => a.message as string);
    expect(logs.filter((l) => l.startsWith("[history][ui] batch_export_item_failed"))).toHaveLength(2);
    expect(logs.at(-1)).toBe("[history][ui] batch_export_completed format=srt exported_count=1 empty_count=1 failed_count=2");
  });

  // Answers arriving in any order give the names a plain loop over the list
  // gives: names in the folder and names earlier records took are skipped,
  // also across base names ("a (2)" is both a base and a numbered "a"), and an
  // empty or failed record does not let the ones after it choose early.
  it.each([1, 2, 3, 4])("numbers names in list order whatever order the answers come in (seed %i)", async (seed) => {
    const names = ["a (5).wav", "blank.wav", "a.mp3", "a.wav", "gone.wav", "b.mp3", "a (2).mp3", "a", "a.m4a", "b.wav", "a (4).mp3"];
    const records = names.map((file_name, i) => ({ task_id: `r${i}`, file_name }));
    const results: Record<string, TranscriptionSegment[] | Error> = {};
    records.forEach((r, i) => (results[r.task_id] = r.file_name === "gone.wav" ? new Error("no such record") : [seg(r.file_name === "blank.wav" ? " " : r.task_id)]));
    const files = new Map([
      ["/out/a.txt", "keep me"],
      ["/out/b (2).txt", "keep me too"],
    ]);
    let state = seed;
    const random = () => ((state = (state * 1103515245 + 12345) % 2 ** 31) / 2 ** 31) * 8;
    // The first records answer slowest, so later ones are ready to choose first.
    const slow = new Set(["r0", "r2", "r3"]);
    const delay = (command: string, args: Record<string, unknown>) => random() + (slow.has(args.taskId as string) ? 40 : 0);
    const fake = fakeBridge(results, files, { delay });
    install(fake);
    const outcome = await exportHistoryRecords(records, "/out", "Transcription result", "txt");
    expect(outcome).toEqual({
      exportedIds: ["r0", "r2", "r3", "r5", "r6", "r7", "r8", "r9", "r10"],
      exportedPaths: [
        "/out/a (5).txt",
        "/out/a (2).txt",
        "/out/a (3).txt",
        "/out/b.txt",
        "/out/a (2) (2).txt",
        "/out/a (4).txt",
        "/out/a (6).txt",
        "/out/b (3).txt",
        "/out/a (4) (2).txt",
      ],
      emptyCount: 1,
      failedCount: 1,
    });
    outcome.exportedPaths.forEach((path, k) => expect(files.get(path)).toBe(`\xEF\xBB\xBF${outcome.exportedIds[k]}\r\n`));
    expect(files.get("/out/a.txt")).toBe("keep me");
    expect(files.get("/out/b (2).txt")).toBe("keep me too");
    expect(files.size).toBe(11);
    // A few records at a time, not one after another and not all at once.
    expect(fake.fetching.most).toBeGreaterThan(1);
    expect(fake.fetching.most).toBeLessThanOrEqual(BATCH_EXPORT_IN_FLIGHT);
  });

  it("encodes large byte arrays to Base64 in chunks", () => {
    const bytes = new Uint8Array(100_000).map((_, i) => i % 251);
    expect(Buffer.from(bytesToBase64(bytes), "base64").equals(Buffer.from(bytes))).toBe(true);
  });
});
