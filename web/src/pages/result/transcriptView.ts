// What the result page derives from a transcript: the paragraph that playback
// is in, speaker labels and colours, times, and the copied text.
import type { ParagraphSegment, TranscriptParagraph } from "../../features/transcript/paragraphs";

export function findParagraphAtTime(paragraphs: readonly TranscriptParagraph[], ms: number | undefined): number | null {
  if (ms === undefined || paragraphs.length === 0 || ms < paragraphs[0].start_ms) return null;
  let lo = 0;
  let hi = paragraphs.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (paragraphs[mid].start_ms <= ms) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

export type SpeakerLabelOf = (speaker: number | undefined | null, name: string | undefined | null) => string;

export const SPEAKER_PALETTE: ReadonlyArray<{ token: string; light: string; dark: string }> = [
  { token: "blue-600", light: "37 99 235", dark: "145 185 255" },
  { token: "speaker-orange", light: "194 65 12", dark: "253 186 116" },
  { token: "speaker-emerald", light: "4 120 87", dark: "110 231 183" },
  { token: "speaker-violet", light: "124 58 237", dark: "196 181 253" },
  { token: "speaker-rose", light: "225 29 72", dark: "253 164 175" },
  { token: "speaker-cyan", light: "14 116 144", dark: "103 232 249" },
  { token: "amber-700", light: "180 83 9", dark: "242 204 143" },
  { token: "speaker-fuchsia", light: "192 38 211", dark: "240 171 252" },
];

// Label → palette index, in order of first appearance. A label is made once
// per speaker and name: long transcripts repeat a few speakers thousands of
// times, and making a label goes through the translation layer.
export function buildSpeakerColors(segments: readonly ParagraphSegment[], labelOf: SpeakerLabelOf): Map<string, number> {
  const map = new Map<string, number>();
  const done = new Set<string>();
  for (const s of segments) {
    if (s.speaker === null || s.speaker === undefined) continue;
    const name = s.speaker_name ?? null;
    const pair = name === null ? String(s.speaker) : `${s.speaker}:${name}`;
    if (done.has(pair) || s.text.trim() === "") continue;
    done.add(pair);
    const key = labelOf(s.speaker, name);
    if (!map.has(key)) map.set(key, map.size % SPEAKER_PALETTE.length);
  }
  return map;
}

const two = (n: number) => String(n).padStart(2, "0");

export function formatClock(ms: number, withHours: boolean): string {
  const s = Math.floor(Math.max(0, ms) / 1000);
  const fields = [Math.floor(s / 60) % 60, s % 60];
  if (withHours) fields.unshift(Math.floor(s / 3600));
  return fields.map(two).join(":");
}

export function paragraphsNeedHours(paragraphs: readonly TranscriptParagraph[]): boolean {
  return paragraphs.length > 0 && paragraphs[paragraphs.length - 1].end_ms >= 3_600_000;
}

export function sameSpeaker(a: TranscriptParagraph | undefined, b: TranscriptParagraph | undefined): boolean {
  return !!a && !!b && (a.speaker ?? null) === (b.speaker ?? null) && (a.speaker_name ?? null) === (b.speaker_name ?? null);
}

export function copyText(paragraphs: readonly TranscriptParagraph[], labelOf: SpeakerLabelOf): string {
  const hours = paragraphsNeedHours(paragraphs);
  return paragraphs
    .map((p) => {
      const head = `[${formatClock(p.start_ms, hours)}]` + (p.speaker !== undefined ? ` ${labelOf(p.speaker, p.speaker_name)}` : "");
      return `${head}\n${p.text}`;
    })
    .join("\n\n");
}

// The clicked paragraph's segments and those of the following paragraphs of
// the same speaker, up to the first paragraph of another.
export function speakerRunSegmentIds(paragraphs: readonly TranscriptParagraph[], index: number): string[] {
  const ids: string[] = [];
  for (let i = index; i < paragraphs.length && (i === index || sameSpeaker(paragraphs[index], paragraphs[i])); i++) {
    ids.push(...paragraphs[i].sourceSegmentIds);
  }
  return ids;
}

export function backTarget(from: unknown): string {
  return from === "/" || from === "/history" ? from : "/history";
}

// A media error's message may quote the address it failed on, and the playback
// address carries its token: the log keeps the message with every address cut.
export function mediaErrorDetail(message: string | undefined | null, url: string | null | undefined): string {
  const detail = (message ?? "").replace(/\b[a-z][a-z0-9+.-]*:\/\/[^\s"'<>]*/gi, "<address>");
  return url ? detail.split(url).join("<address>") : detail;
}
