import { describe, expect, it } from "vitest";
import { buildSrt, buildTxt, candidateNames, exportBaseName, exportFileName, formatSrtTimestamp, safeExportBase } from "./exportContent";
import type { ParagraphSegment } from "./paragraphs";

const seg = (id: string, text: string, start: number, end: number, speaker: number | null = 1): ParagraphSegment => ({
  id,
  start_ms: start,
  end_ms: end,
  speaker,
  speaker_name: null,
  text,
});

describe("SRT", () => {
  it.each([
    [1500, "00:00:01,500"],
    [3_723_004, "01:02:03,004"],
    [-20, "00:00:00,000"],
    [1500.9, "00:00:01,500"],
    [360_000_000, "100:00:00,000"],
  ])("%s → %s", (ms, text) => {
    expect(formatSrtTimestamp(ms)).toBe(text);
  });

  it("writes the exact file", () => {
    const srt = buildSrt([seg("a", "Hello", 0, 1500), seg("b", "  ", 1500, 1600), seg("c", "Bye\nnow", 1500, 3_723_004), seg("d", "x\n\n\ny", 4_000_000, 4_000_100)]);
    expect(srt).toBe(
      "\uFEFF1\r\n00:00:00,000 --> 00:00:01,500\r\nHello\r\n\r\n" +
        "2\r\n00:00:01,500 --> 01:02:03,004\r\nBye\r\nnow\r\n\r\n" +
        "3\r\n01:06:40,000 --> 01:06:40,100\r\nx\r\ny\r\n\r\n",
    );
    expect(buildSrt([seg("a", " ", 0, 1)])).toBeNull();
  });

  // A bare CR left in a cue splits it for strict readers.
  it.each([
    ["LF", "a\nb", "a\r\nb"],
    ["lone CR", "a\rb", "a\r\nb"],
    ["CR LF", "a\r\nb", "a\r\nb"],
    ["mixed", "a\rb\nc\r\nd\n\re", "a\r\nb\r\nc\r\nd\r\ne"],
    ["trailing", "a\r\n\r", "a"],
  ])("cue text with %s line ends", (_, text, cue) => {
    expect(buildSrt([seg("a", text, 0, 1000)])).toBe("\uFEFF1\r\n00:00:00,000 --> 00:00:01,000\r\n" + cue + "\r\n\r\n");
  });
});

describe("TXT", () => {
  it("writes paragraphs separated by one empty line", () => {
    const txt = buildTxt([seg("a", "First.", 0, 1000, 1), seg("b", "Second\nline", 1000, 2000, 2)]);
    expect(txt).toBe("\uFEFFFirst.\r\n\r\nSecond\r\nline\r\n");
    expect(buildTxt([seg("a", "\n", 0, 1)])).toBeNull();
  });
});

describe("file names", () => {
  it.each([
    ["meeting.final.m4a", "srt", "meeting.final.srt"],
    [".hidden", "srt", ".hidden.srt"],
    ["  ", "txt", "Transcription result.txt"],
    ["dir/sub\\a.mp3", "txt", "a.txt"],
  ])("%s → %s", (name, format, expected) => {
    expect(exportFileName(name, "Transcription result", format)).toBe(expected);
  });

  it.each([
    ["con.mp3", "_con"],
    ["x?.mp3", "x_"],
    ["...", "Fallback"],
    ["a. .mp3", "a"],
    ["LPT1", "_LPT1"],
    ["tab\there.mp3", "tab_here"],
  ])("%s → %s in a batch", (name, base) => {
    expect(safeExportBase(name, "Fallback")).toBe(base);
    expect(exportBaseName("x", "f")).toBe("x");
  });

  it("numbers names already taken", () => {
    const taken = new Set(["a.txt", "a (2).txt"]);
    const pick = () => {
      for (const name of candidateNames(safeExportBase("a.mp3", "f"), "txt")) if (!taken.has(name)) return name;
      return "";
    };
    expect(pick()).toBe("a (3).txt");
  });
});
