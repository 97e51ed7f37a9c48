import { describe, expect, it } from "vitest";
import { groupTranscriptParagraphs, type ParagraphSegment } from "../../features/transcript/paragraphs";
import { backTarget, buildSpeakerColors, copyText, findParagraphAtTime, formatClock, mediaErrorDetail, speakerRunSegmentIds } from "./transcriptView";

const seg = (id: string, text: string, start: number, end: number, speaker: number | null = null, speaker_name: string | null = null): ParagraphSegment => ({
  id,
  start_ms: start,
  end_ms: end,
  speaker,
  speaker_name,
  text,
});
const labelOf = (n: number | null | undefined, name: string | null | undefined) => name ?? `Speaker ${n}`;

describe("result page views", () => {
  const paragraphs = groupTranscriptParagraphs([
    seg("a", "One.", 1000, 2000, 1),
    seg("b", "Two.", 10_000, 11_000, 2),
    seg("c", "Three.", 20_000, 21_000, 1),
  ]);

  it.each([
    [undefined, null],
    [0, null],
    [999, null],
    [1000, 0],
    [9999, 0],
    [10_000, 1],
    [50_000, 2],
  ])("finds the paragraph playing at %s ms → %s", (ms, index) => {
    expect(findParagraphAtTime(paragraphs, ms)).toBe(index);
  });

  it.each([
    [0, false, "00:00"],
    [61_999, false, "01:01"],
    [3_723_004, false, "02:03"],
    [3_723_004, true, "01:02:03"],
    [5_000, true, "00:00:05"],
  ])("clock %s (hours %s) → %s", (ms, hours, text) => {
    expect(formatClock(ms, hours)).toBe(text);
  });

  it("copies times and labels; without speakers only the time", () => {
    expect(copyText(paragraphs, labelOf)).toBe("[00:01] Speaker 1\nOne.\n\n[00:10] Speaker 2\nTwo.\n\n[00:20] Speaker 1\nThree.");
    const plain = groupTranscriptParagraphs([seg("a", "Hello.", 0, 1000), seg("x", "  ", 1000, 2000), seg("b", "Late.", 3_600_000, 3_601_000)]);
    expect(copyText(plain, labelOf)).toBe("[00:00:00]\nHello.\n\n[01:00:00]\nLate.");
  });

  it("colours labels by first appearance, skipping blank and unnumbered segments, round the eight colours", () => {
    const segments = [seg("0", " ", 0, 1, 9), seg("1", "x", 0, 1, null)];
    for (let n = 1; n <= 9; n++) segments.push(seg(`s${n}`, "x", n, n + 1, n));
    segments.push(seg("named", "x", 20, 21, 1, "Ann"));
    // A name equal to another speaker's label shares its colour; a later
    // unnamed turn of a named speaker is its own label again.
    segments.push(seg("alias", "x", 22, 23, 2, "Speaker 1"), seg("again", "x", 24, 25, 1), seg("bob", "x", 26, 27, 3, "Bob"));
    const colors = buildSpeakerColors(segments, labelOf);
    expect([...colors]).toEqual([
      ["Speaker 1", 0], ["Speaker 2", 1], ["Speaker 3", 2], ["Speaker 4", 3], ["Speaker 5", 4],
      ["Speaker 6", 5], ["Speaker 7", 6], ["Speaker 8", 7], ["Speaker 9", 0], ["Ann", 1], ["Bob", 2],
    ]);
  });

  it("takes a speaker run up to the first paragraph of another speaker", () => {
    const run = groupTranscriptParagraphs([
      seg("a", "First long sentence.", 0, 1000, 1),
      seg("b", "Same speaker later.", 20_000, 21_000, 1),
      seg("c", "Other.", 22_000, 23_000, 2),
      seg("d", "First again.", 30_000, 31_000, 1),
    ]);
    expect(run).toHaveLength(4);
    expect(speakerRunSegmentIds(run, 0)).toEqual(["a", "b"]);
    expect(speakerRunSegmentIds(run, 3)).toEqual(["d"]);
  });

  it.each([
    ["/", "/"],
    ["/history", "/history"],
    ["/tasks", "/history"],
    [undefined, "/history"],
  ])("closes from %s to %s", (from, to) => {
    expect(backTarget(from)).toBe(to);
  });
});

describe("media error detail", () => {
  const url = "http://127.0.0.1:41234/3f9a0c1d2e3f40516273849aabbccdde";
  it.each([
    ["PIPELINE_ERROR_DECODE", "PIPELINE_ERROR_DECODE"],
    [`Failed to load ${url}`, "Failed to load <address>"],
    [`Not found: ${url}?x=1`, "Not found: <address>"],
    ["Cannot open http://127.0.0.1:5/otherToken (404)", "Cannot open <address> (404)"],
    ["", ""],
  ])("%s", (message, expected) => {
    expect(mediaErrorDetail(message, url)).toBe(expected);
    expect(mediaErrorDetail(message, url)).not.toContain("3f9a0c1d");
  });
  it("takes a missing message", () => {
    expect(mediaErrorDetail(undefined, url)).toBe("");
  });
});
