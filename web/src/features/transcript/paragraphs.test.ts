import { describe, expect, it } from "vitest";
import {
  countOccurrences,
  diffParagraphText,
  endsSentence,
  findMatches,
  groupTranscriptParagraphs,
  joinSeparator,
  mapRangesToSegmentEdits,
  paragraphTextWeight,
  type ParagraphSegment,
} from "./paragraphs";

let nextId = 0;
const seg = (text: string, start: number, end: number, speaker: number | null = 1, speaker_name: string | null = null): ParagraphSegment => ({
  id: `s${nextId++}`,
  start_ms: start,
  end_ms: end,
  speaker,
  speaker_name,
  text,
});

// Applies edits to the segments, as the back end stores them.
function apply(segments: ParagraphSegment[], edits: Array<{ id: string; text: string }>): ParagraphSegment[] {
  const byId = new Map(edits.map((e) => [e.id, e.text]));
  return segments.map((s) => (byId.has(s.id) ? { ...s, text: byId.get(s.id)! } : s));
}

describe("grouping", () => {
  it.each([
    ["Latin words join with a space", [seg("Hello", 0, 1000), seg("world.", 1200, 2000)], ["Hello world."], [[0, 6]]],
    ["Chinese joins without one", [seg("你好", 0, 1000), seg("世界", 1200, 2000)], ["你好世界"], [[0, 2]]],
    ["'OK.' joins after 4000 ms", [seg("OK.", 0, 1000), seg("Next", 5000, 6000)], ["OK. Next"], [[0, 4]]],
    ["'OK.' splits after 5000 ms", [seg("OK.", 0, 1000), seg("Next", 6000, 7000)], ["OK.", "Next"], [[0], [0]]],
    ["a gap over 5000 ms always splits", [seg("one", 0, 1000), seg("two", 6001, 7000)], ["one", "two"], [[0], [0]]],
    ["different names never join", [seg("a", 0, 100, 1, "Ann"), seg("b", 100, 200, 1, "Bo")], ["a", "b"], [[0], [0]]],
    ["white space takes no part", [seg("a", 0, 100), seg("   ", 100, 200), seg("b", 200, 300)], ["a b"], [[0, 2]]],
  ] as Array<[string, ParagraphSegment[], string[], number[][]]>)("%s", (_n, segments, texts, starts) => {
    const ps = groupTranscriptParagraphs(segments);
    expect(ps.map((p) => p.text)).toEqual(texts);
    expect(ps.map((p) => p.segmentStarts)).toEqual(starts);
  });

  it("closes a heavy paragraph at a sentence end and caps the weight", () => {
    const heavy = "字".repeat(159) + "。";
    expect(groupTranscriptParagraphs([seg(heavy, 0, 1000), seg("下", 1000, 1100)]).length).toBe(2);
    const open = "字".repeat(160);
    expect(groupTranscriptParagraphs([seg(open, 0, 1000), seg("字".repeat(140), 1000, 1100)]).length).toBe(1);
    expect(groupTranscriptParagraphs([seg(open, 0, 1000), seg("字".repeat(141), 1000, 1100)]).length).toBe(2);
  });

  it("measures texts", () => {
    expect(paragraphTextWeight("ab你")).toBe(2);
    expect(paragraphTextWeight("𠀀")).toBe(1);
    expect([joinSeparator("a ", "b"), joinSeparator("你", "b"), joinSeparator("a", "世"), joinSeparator("a", "b")]).toEqual(["", "", "", " "]);
    expect([endsSentence("Done.”  "), endsSentence("好！）"), endsSentence("x'"), endsSentence("no")]).toEqual([true, true, false, false]);
  });
});

describe("sentence ends", () => {
  // The definition the backward scan must agree with.
  const byExpression = (text: string) => /[。？！?!.][\p{Pe}\p{Pf}"']*$/u.test(text.trimEnd());

  it.each([
    ["Done.", true],
    ["Done.”\u00a0\n", true],
    ["Fin.»", true],
    ["(Really?)'\"", true],
    ["好！）", true],
    ["x.😀", false],
    ["😀", false],
    ["", false],
    [" \t ", false],
    ["a.)b", false],
    ["\ud83d.", true],
    [".\ude00", false],
  ])("%j ends a sentence: %s", (text, expected) => {
    expect(endsSentence(text)).toBe(expected);
    expect(byExpression(text)).toBe(expected);
  });
});

describe("edits", () => {
  const edit = (segments: ParagraphSegment[], query: string, replacement: string) => {
    const ps = groupTranscriptParagraphs(segments);
    return mapRangesToSegmentEdits(segments, ps, findMatches(ps, query), replacement);
  };

  it.each([
    ["across a joining space", ["foo", "bar"], "o b", "-", ["fo-ar", ""]],
    ["across segments joined without one", ["你好", "世界"], "好世", "-", ["你-", "界"]],
    ["inside one segment", ["foo", "bar"], "ar", "AR", ["foo", "bAR"]],
  ])("%s", (_n, texts, query, replacement, expected) => {
    const segments = texts.map((t, i) => seg(t, i * 100, i * 100 + 50));
    expect(apply(segments, edit(segments, query, replacement)).map((s) => s.text)).toEqual(expected);
  });

  it("inserts at the start and end, and empties a deleted paragraph", () => {
    const segments = [seg("foo", 0, 50), seg("bar", 100, 150)];
    const ps = groupTranscriptParagraphs(segments);
    const map = (start: number, end: number, text: string) =>
      apply(segments, mapRangesToSegmentEdits(segments, ps, [{ groupIndex: 0, start, end }], text)).map((s) => s.text);
    expect(map(0, 0, ">")).toEqual([">foo", "bar"]);
    expect(map(7, 7, "<")).toEqual(["foo", "bar<"]);
    expect(map(0, 7, "")).toEqual(["", ""]);
  });

  it("keeps a changed character outside the BMP whole", () => {
    expect(diffParagraphText("a😀b", "a😁b")).toEqual({ start: 1, end: 3, replacement: "😁" });
    expect(diffParagraphText("same", "same")).toBeNull();
    expect(diffParagraphText("abc", "abXc")).toEqual({ start: 2, end: 2, replacement: "X" });
  });

  it("finds on the original text around İ and ß", () => {
    const ps = groupTranscriptParagraphs([seg("İstanbul straße STRASSE", 0, 10)]);
    expect(findMatches(ps, "stanbul")).toEqual([{ groupIndex: 0, start: 1, end: 8 }]);
    expect(findMatches(ps, "straße")).toEqual([{ groupIndex: 0, start: 9, end: 15 }]);
    const found = findMatches(ps, "xAbyab".slice(1, 3));
    expect(found).toEqual([]);
    const ab = groupTranscriptParagraphs([seg("xAbyab", 0, 10)]);
    expect(findMatches(ab, "ab").map((m) => m.start)).toEqual([1, 4]);
    // Replacing the first match with "ab" skips the match the replacement made: 0 + 1 = 1.
    expect(0 + countOccurrences("ab", "ab")).toBe(1);
    expect(findMatches(ab, "a.b")).toEqual([]);
  });

  // Plain ASCII paragraphs take a string search: it must find exactly what the
  // case-insensitive expression finds, overlaps and special characters included.
  it("finds the same in ASCII paragraphs by string search as by expression", () => {
    const alphabet = "aAbB.*( ?";
    let seed = 7;
    const rand = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648) % n);
    const word = (len: number) => Array.from({ length: len }, () => alphabet[rand(alphabet.length)]).join("");
    for (let round = 0; round < 300; round++) {
      const ps = groupTranscriptParagraphs([seg(word(1 + rand(30)), 0, 10), seg("ü " + word(1 + rand(10)), 20_000, 20_010)]);
      const query = word(1 + rand(3));
      const pattern = new RegExp(query.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&"), "giu");
      const expected = ps.flatMap((p, groupIndex) => [...p.text.matchAll(pattern)].map((m) => ({ groupIndex, start: m.index!, end: m.index! + m[0].length })));
      expect(findMatches(ps, query)).toEqual(expected);
    }
  });

  // An ASCII query compares with a folded copy of the text; around letters
  // that case folding ties to ASCII (Kelvin sign, long s) or keeps apart
  // (dotted and dotless i, sharp s) it must still find exactly what the
  // case-insensitive expression finds, at the same offsets.
  it("finds the same in any paragraph by folded string search as by expression", () => {
    const pieces = ["k", "K", "\u212a", "s", "S", "\u017f", "i", "I", "\u0130", "\u0131", "ß", "\u1e9e", "ss", "今", "😀", " ", "."];
    const queries = ["k", "K", "s", "ss", "i", "I", "ki", "s.", " k", "Ks"];
    let seed = 11;
    const rand = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648) % n);
    const text = (len: number) => Array.from({ length: len }, () => pieces[rand(pieces.length)]).join("");
    for (let round = 0; round < 300; round++) {
      const ps = groupTranscriptParagraphs([seg(text(1 + rand(20)), 0, 10), seg(text(1 + rand(20)), 20_000, 20_010)]);
      const query = queries[rand(queries.length)];
      const pattern = new RegExp(query.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&"), "giu");
      const expected = ps.flatMap((p, groupIndex) => [...p.text.matchAll(pattern)].map((m) => ({ groupIndex, start: m.index!, end: m.index! + m[0].length })));
      expect(findMatches(ps, query), JSON.stringify({ texts: ps.map((p) => p.text), query })).toEqual(expected);
    }
  });

  it("gives back the edited text for random edits (white space aside)", () => {
    let seed = 7;
    const random = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31), seed % n);
    const words = ["foo", "bar", "你好", "世界", "x", "😀z", "a."];
    for (let round = 0; round < 300; round++) {
      const segments = Array.from({ length: 2 + random(5) }, (_, i) => seg(words[random(words.length)], i * 200, i * 200 + 100));
      const ps = groupTranscriptParagraphs(segments);
      const g = random(ps.length);
      const text = ps[g].text;
      let start = random(text.length + 1);
      let end = start + random(text.length - start + 1);
      // Never cut a surrogate pair in this check: the page's diff does not either.
      if (start > 0 && /[\uDC00-\uDFFF]/.test(text[start] ?? "")) start--;
      if (end < text.length && /[\uDC00-\uDFFF]/.test(text[end] ?? "")) end++;
      const replacement = ["", "Q", "新", " "][random(4)];
      const expected = text.slice(0, start) + replacement + text.slice(end);
      const after = groupTranscriptParagraphs(apply(segments, mapRangesToSegmentEdits(segments, ps, [{ groupIndex: g, start, end }], replacement)));
      const others = ps.filter((_, i) => i !== g).map((p) => p.text);
      const strip = (s: string) => s.replace(/\s+/g, "");
      expect(strip(after.map((p) => p.text).join("")), JSON.stringify({ text, start, end, replacement })).toBe(
        strip([...ps.slice(0, g).map((p) => p.text), expected, ...ps.slice(g + 1).map((p) => p.text)].join("")),
      );
      expect(others.length).toBe(ps.length - 1);
    }
  });
});
