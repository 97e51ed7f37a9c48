// Segments ↔ paragraphs: the grouping a reader sees, and the mapping of every
// text change on a paragraph back onto the segments it touches, so that
// segment times and speakers stay as they were. All offsets are UTF-16 code
// units, as the interface's strings are.
import type { SegmentTextEdit } from "../contract";

export interface ParagraphSegment {
  id: string;
  start_ms: number;
  end_ms: number;
  speaker: number | null;
  speaker_name: string | null;
  text: string;
}

export interface TranscriptParagraph {
  start_ms: number;
  end_ms: number;
  speaker?: number;
  speaker_name?: string;
  text: string;
  sourceSegmentIds: string[];
  segmentStarts: number[];
}

export interface TextRange {
  groupIndex: number;
  start: number;
  end: number;
}

export const MAX_GAP_MS = 5000;
export const SHORT_PARAGRAPH_WEIGHT = 150;
export const MAX_PARAGRAPH_WEIGHT = 300;
export const MIN_SENTENCE_GAP_MS = 300;

const inRanges = (cp: number, ranges: ReadonlyArray<readonly [number, number]>) => ranges.some(([lo, hi]) => cp >= lo && cp <= hi);

const WIDE: ReadonlyArray<readonly [number, number]> = [
  [0x1100, 0x11ff],
  [0x2e80, 0x9fff],
  [0xac00, 0xd7af],
  [0xf900, 0xfaff],
  [0xff00, 0xffef],
  [0x20000, 0x2ffff],
];
const NO_SPACE: ReadonlyArray<readonly [number, number]> = [
  [0x2e80, 0x9fff],
  [0xf900, 0xfaff],
  [0xff00, 0xffef],
  [0x20000, 0x2ffff],
];

export function paragraphTextWeight(text: string): number {
  let weight = 0;
  for (const ch of text) weight += inRanges(ch.codePointAt(0)!, WIDE) ? 1 : 0.5;
  return weight;
}

function lastCodePoint(text: string): number | undefined {
  if (text === "") return undefined;
  const last = text.codePointAt(text.length - 1)!;
  // A trailing low surrogate belongs to the pair before it.
  if (last >= 0xdc00 && last <= 0xdfff && text.length >= 2) return text.codePointAt(text.length - 2);
  return last;
}

export function joinSeparator(left: string, right: string): string {
  const l = lastCodePoint(left);
  const r = right.codePointAt(0);
  if (left !== "" && /\s$/u.test(left)) return "";
  if (l !== undefined && inRanges(l, NO_SPACE)) return "";
  if (r !== undefined && inRanges(r, NO_SPACE)) return "";
  return " ";
}

const SENTENCE_END = /[。？！?!.][\p{Pe}\p{Pf}"']*$/u;

export function endsSentence(text: string): boolean {
  return SENTENCE_END.test(text.trimEnd());
}

function mayJoin(p: TranscriptParagraph, s: ParagraphSegment): boolean {
  if ((p.speaker ?? null) !== (s.speaker ?? null) || (p.speaker_name ?? null) !== (s.speaker_name ?? null)) return false;
  const gap = Math.max(0, s.start_ms - p.end_ms);
  if (gap > MAX_GAP_MS) return false;
  const w = paragraphTextWeight(p.text);
  const threshold = w >= SHORT_PARAGRAPH_WEIGHT ? 0 : Math.max(MIN_SENTENCE_GAP_MS, MAX_GAP_MS * (1 - w / SHORT_PARAGRAPH_WEIGHT));
  if (endsSentence(p.text) && gap >= threshold) return false;
  return w + paragraphTextWeight(s.text) <= MAX_PARAGRAPH_WEIGHT;
}

export function groupTranscriptParagraphs(segments: readonly ParagraphSegment[]): TranscriptParagraph[] {
  const out: TranscriptParagraph[] = [];
  let current: TranscriptParagraph | null = null;
  for (const s of segments) {
    if (s.text.trim() === "") continue;
    if (!current || !mayJoin(current, s)) {
      current = {
        start_ms: s.start_ms,
        end_ms: s.end_ms,
        ...(s.speaker !== null && s.speaker !== undefined ? { speaker: s.speaker } : {}),
        ...(s.speaker_name !== null && s.speaker_name !== undefined ? { speaker_name: s.speaker_name } : {}),
        text: s.text,
        sourceSegmentIds: [s.id],
        segmentStarts: [0],
      };
      out.push(current);
      continue;
    }
    current.end_ms = Math.max(current.end_ms, s.end_ms);
    current.text += joinSeparator(current.text, s.text);
    current.segmentStarts.push(current.text.length);
    current.text += s.text;
    current.sourceSegmentIds.push(s.id);
  }
  return out;
}

const isHigh = (u: number) => u >= 0xd800 && u <= 0xdbff;
const isLow = (u: number) => u >= 0xdc00 && u <= 0xdfff;

// One changed range of the old text and its replacement; none when equal.
export function diffParagraphText(oldText: string, newText: string): { start: number; end: number; replacement: string } | null {
  if (oldText === newText) return null;
  let p = 0;
  const max = Math.min(oldText.length, newText.length);
  while (p < max && oldText.charCodeAt(p) === newText.charCodeAt(p)) p++;
  if (p > 0 && isHigh(oldText.charCodeAt(p - 1))) p--;
  let q = 0;
  while (q < oldText.length - p && q < newText.length - p && oldText.charCodeAt(oldText.length - 1 - q) === newText.charCodeAt(newText.length - 1 - q)) q++;
  if (q > 0 && isLow(oldText.charCodeAt(oldText.length - q))) q--;
  return { start: p, end: oldText.length - q, replacement: newText.slice(p, newText.length - q) };
}

export function mapRangesToSegmentEdits(
  segments: readonly ParagraphSegment[],
  paragraphs: readonly TranscriptParagraph[],
  ranges: readonly TextRange[],
  replacement: string,
): SegmentTextEdit[] {
  const original = new Map(segments.map((s) => [s.id, s.text]));
  const edited = new Map<string, string>();
  const current = (id: string) => edited.get(id) ?? original.get(id) ?? "";
  const ordered = [...ranges].sort((a, b) => a.groupIndex - b.groupIndex || a.start - b.start).reverse();
  for (const range of ordered) {
    const p = paragraphs[range.groupIndex];
    if (!p) continue;
    const k = p.sourceSegmentIds.length;
    const segStart = (i: number) => p.segmentStarts[i];
    const segEnd = (i: number) => segStart(i) + (original.get(p.sourceSegmentIds[i]) ?? "").length;
    const separatorAfter = (i: number) => i + 1 < k && segStart(i + 1) > segEnd(i);
    let first = 0;
    while (first < k - 1 && !(segEnd(first) > range.start || (segEnd(first) === range.start && (range.start === range.end || separatorAfter(first))))) first++;
    let last = 0;
    while (last < k - 1 && !(segEnd(last) >= range.end)) last++;
    if (last < first) last = first;
    const firstId = p.sourceSegmentIds[first];
    const lastId = p.sourceSegmentIds[last];
    const head = current(firstId).slice(0, Math.max(range.start - segStart(first), 0));
    const tail = current(lastId).slice(Math.max(range.end - segStart(last), 0));
    let crosses = false;
    for (let i = first; i < last; i++) if (separatorAfter(i)) crosses = true;
    const updates: Array<[string, string]> = [[firstId, head + replacement + (first === last || crosses ? tail : "")]];
    for (let i = first + 1; i <= last; i++) updates.push([p.sourceSegmentIds[i], i === last && !crosses ? tail : ""]);
    for (const [id, text] of updates) edited.set(id, text);
  }
  return [...edited].map(([id, text]) => ({ id, text }));
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
}

// Case-insensitive literal matches on the original text, so that offsets
// stay those of the stored text (lower-casing first would shift them: "İ").
export function findMatches(paragraphs: readonly TranscriptParagraph[], query: string): TextRange[] {
  if (query === "") return [];
  const pattern = new RegExp(escapeRegExp(query), "giu");
  const out: TextRange[] = [];
  paragraphs.forEach((p, groupIndex) => {
    for (const m of p.text.matchAll(pattern)) {
      if (m[0].length === 0) continue;
      out.push({ groupIndex, start: m.index!, end: m.index! + m[0].length });
    }
  });
  return out;
}

export function countOccurrences(text: string, query: string): number {
  if (query === "") return 0;
  return [...text.matchAll(new RegExp(escapeRegExp(query), "giu"))].length;
}
