import { describe, expect, it } from "vitest";
import { currentMatchIndex, firstMatchFromSelection, indexAfterReplace } from "./findReplace";
import { findMatches, groupTranscriptParagraphs } from "./paragraphs";

const paragraphs = groupTranscriptParagraphs([
  { id: "a", start_ms: 0, end_ms: 1000, speaker: 1, speaker_name: null, text: "ab xab" },
  { id: "b", start_ms: 1000, end_ms: 2000, speaker: 2, speaker_name: null, text: "cab" },
]);
const matches = findMatches(paragraphs, "ab");

describe("find and replace positions", () => {
  it.each([
    ["no selection", null, 0],
    ["selection at the paragraph start", { groupIndex: 0, start: 0, end: 2 }, 0],
    ["selection inside the second match", { groupIndex: 0, start: 4, end: 5 }, 1],
    ["selection after the last match of the first paragraph", { groupIndex: 0, start: 6, end: 6 }, 2],
    ["selection after every match", { groupIndex: 1, start: 3, end: 3 }, 0],
  ])("opening on %s starts at match %s", (_, selection, index) => {
    expect(matches).toHaveLength(3);
    expect(firstMatchFromSelection(matches, selection)).toBe(index);
  });

  it("skips the matches a replacement holds, case-insensitively", () => {
    // 'xAbyab', replace the first 'Ab' by 'ab': the old second match is next.
    expect(indexAfterReplace(0, "ab", "ab")).toBe(1);
    expect(indexAfterReplace(0, "-", "ab")).toBe(0);
    expect(indexAfterReplace(2, "AB ab", "ab")).toBe(4);
  });

  it("wraps the stored index round the matches", () => {
    expect(currentMatchIndex(0, 0)).toBeNull();
    expect(currentMatchIndex(4, 3)).toBe(1);
    expect(currentMatchIndex(-1, 3)).toBe(2);
  });
});
