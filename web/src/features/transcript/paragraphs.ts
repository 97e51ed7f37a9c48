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

const isHigh = (u: number) => u >= 0xd800 && u <= 0xdbff;
const isLow = (u: number) => u >= 0xdc00 && u <= 0xdfff;

// Wide (CJK, Hangul, full-width) code points weigh 1, every other 0.5.
function isWide(cp: number): boolean {
  return (
    (cp >= 0x2e80 && cp <= 0x9fff) ||
    (cp >= 0xac00 && cp <= 0xd7af) ||
    (cp >= 0x1100 && cp <= 0x11ff) ||
    (cp >= 0xf900 && cp <= 0xfaff) ||
    (cp >= 0xff00 && cp <= 0xffef) ||
    (cp >= 0x20000 && cp <= 0x2ffff)
  );
}

// Code points after or before which no space is put when joining.
function joinsWithoutSpace(cp: number): boolean {
  return (cp >= 0x2e80 && cp <= 0x9fff) || (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xff00 && cp <= 0xffef) || (cp >= 0x20000 && cp <= 0x2ffff);
}

export function paragraphTextWeight(text: string): number {
  let weight = 0;
  for (let i = 0; i < text.length; i++) {
    const u = text.charCodeAt(i);
    // Below U+1100 nothing is wide: most text is decided here, one unit at a time.
    if (u < 0x1100) {
      weight += 0.5;
      continue;
    }
    const cp = text.codePointAt(i)!;
    if (cp > 0xffff) i++;
    weight += isWide(cp) ? 1 : 0.5;
  }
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
  // Only the last code unit: a regular expression anchored at the end would
  // scan the whole growing paragraph on every join.
  if (left !== "" && /\s/.test(left[left.length - 1])) return "";
  if (l !== undefined && joinsWithoutSpace(l)) return "";
  if (r !== undefined && joinsWithoutSpace(r)) return "";
  return " ";
}

const SENTENCE_MARK = /^[。？！?!.]$/u;
const CLOSING = /^[\p{Pe}\p{Pf}"']$/u;
const TRAILING_SPACE = /^\s$/;

// Read backwards from the end: white space, then closing quotes and
// brackets, then the mark. An expression anchored at the end would be tried
// from every position of the text.
export function endsSentence(text: string): boolean {
  let i = text.length;
  while (i > 0 && TRAILING_SPACE.test(text[i - 1])) i--;
  for (;;) {
    if (i === 0) return false;
    const low = text.charCodeAt(i - 1);
    const pair = i >= 2 && isLow(low) && isHigh(text.charCodeAt(i - 2));
    const ch = pair ? text.slice(i - 2, i) : text[i - 1];
    if (SENTENCE_MARK.test(ch)) return true;
    if (!CLOSING.test(ch)) return false;
    i -= ch.length;
  }
}

// The paragraph being built, with the measures that decide whether the next
// segment may join it, kept as it grows instead of re-read from its text.
interface OpenParagraph {
  paragraph: TranscriptParagraph;
  // The text's end is its last segment's (a segment that joins is not
  // blank), so joins look at that instead of reading the growing text.
  lastText: string;
  weight: number;
  endsSentence: boolean;
}

function mayJoin(open: OpenParagraph, s: ParagraphSegment, segmentWeight: number): boolean {
  const p = open.paragraph;
  if ((p.speaker ?? null) !== (s.speaker ?? null) || (p.speaker_name ?? null) !== (s.speaker_name ?? null)) return false;
  const gap = Math.max(0, s.start_ms - p.end_ms);
  if (gap > MAX_GAP_MS) return false;
  const w = open.weight;
  const threshold = w >= SHORT_PARAGRAPH_WEIGHT ? 0 : Math.max(MIN_SENTENCE_GAP_MS, MAX_GAP_MS * (1 - w / SHORT_PARAGRAPH_WEIGHT));
  if (open.endsSentence && gap >= threshold) return false;
  return w + segmentWeight <= MAX_PARAGRAPH_WEIGHT;
}

const NOT_SPACE = /\S/;

export function groupTranscriptParagraphs(segments: readonly ParagraphSegment[]): TranscriptParagraph[] {
  const out: TranscriptParagraph[] = [];
  let open: OpenParagraph | null = null;
  for (const s of segments) {
    if (!NOT_SPACE.test(s.text)) continue;
    const segmentWeight = paragraphTextWeight(s.text);
    if (!open || !mayJoin(open, s, segmentWeight)) {
      const paragraph = { start_ms: s.start_ms, end_ms: s.end_ms } as TranscriptParagraph;
      if (s.speaker !== null && s.speaker !== undefined) paragraph.speaker = s.speaker;
      if (s.speaker_name !== null && s.speaker_name !== undefined) paragraph.speaker_name = s.speaker_name;
      paragraph.text = s.text;
      paragraph.sourceSegmentIds = [s.id];
      paragraph.segmentStarts = [0];
      out.push(paragraph);
      open = { paragraph, lastText: s.text, weight: segmentWeight, endsSentence: endsSentence(s.text) };
      continue;
    }
    const p = open.paragraph;
    p.end_ms = Math.max(p.end_ms, s.end_ms);
    const separator = joinSeparator(open.lastText, s.text);
    p.segmentStarts.push(p.text.length + separator.length);
    p.text = p.text + separator + s.text;
    p.sourceSegmentIds.push(s.id);
    open.lastText = s.text;
    open.weight += (separator === "" ? 0 : 0.5) + segmentWeight;
    open.endsSentence = endsSentence(s.text);
  }
  return out;
}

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

const ASCII = /^[\x00-\x7f]*$/;
const NON_ASCII = /[^\x00-\x7f]/g;
const foldedForAscii = new WeakMap<readonly TranscriptParagraph[], string[]>();

// The paragraphs' texts as an ASCII query compares with them
// case-insensitively, one code unit for one so that offsets stay those of the
// stored text. Under Unicode case folding the only characters outside ASCII
// that match an ASCII letter are the Kelvin sign (k) and the long s (s);
// every other one becomes U+0080, which no ASCII query holds. Kept per list
// of paragraphs (one weak entry, not one per paragraph: every collection
// walks weak entries, and a search allocates).
function asciiFolded(paragraphs: readonly TranscriptParagraph[]): string[] {
  let folded = foldedForAscii.get(paragraphs);
  if (folded === undefined) {
    folded = paragraphs.map((p) => (ASCII.test(p.text) ? p.text : p.text.replace(NON_ASCII, (c) => (c === "\u212a" ? "k" : c === "\u017f" ? "s" : "\u0080"))).toLowerCase());
    foldedForAscii.set(paragraphs, folded);
  }
  return folded;
}

// Case-insensitive literal matches on the original text, so that offsets
// stay those of the stored text (lower-casing first would shift them: "İ").
// An ASCII query takes a plain string search over the folded text, which
// compares the same and keeps the same offsets.
export function findMatches(paragraphs: readonly TranscriptParagraph[], query: string): TextRange[] {
  if (query === "") return [];
  const out: TextRange[] = [];
  if (ASCII.test(query)) {
    const q = query.toLowerCase();
    const n = q.length;
    const texts = asciiFolded(paragraphs);
    for (let groupIndex = 0; groupIndex < texts.length; groupIndex++) {
      const folded = texts[groupIndex];
      for (let at = folded.indexOf(q); at >= 0; at = folded.indexOf(q, at + n)) out.push({ groupIndex, start: at, end: at + n });
    }
    return out;
  }
  const pattern = new RegExp(escapeRegExp(query), "giu");
  for (let groupIndex = 0; groupIndex < paragraphs.length; groupIndex++) {
    const text = paragraphs[groupIndex].text;
    pattern.lastIndex = 0;
    for (let m = pattern.exec(text); m !== null; m = pattern.exec(text)) {
      if (m[0].length === 0) {
        pattern.lastIndex++;
        continue;
      }
      out.push({ groupIndex, start: m.index, end: m.index + m[0].length });
    }
  }
  return out;
}

export function countOccurrences(text: string, query: string): number {
  if (query === "") return 0;
  return [...text.matchAll(new RegExp(escapeRegExp(query), "giu"))].length;
}
