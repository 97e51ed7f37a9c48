// SRT and plain-text exports of a transcript, and the names of their files.
// Both texts are UTF-8 with a byte order mark and CR LF line ends.
import { groupTranscriptParagraphs, type ParagraphSegment } from "./paragraphs";

export type TextExportFormat = "srt" | "txt";

const BOM = "\uFEFF";
const CRLF = "\r\n";

const pad2 = (n: number) => (n < 10 ? "0" + n : String(n));
const pad3 = (n: number) => (n < 10 ? "00" + n : n < 100 ? "0" + n : String(n));

export function formatSrtTimestamp(ms: number): string {
  const t = Math.max(0, Math.floor(ms));
  const hours = Math.floor(t / 3_600_000);
  const minutes = Math.floor((t % 3_600_000) / 60_000);
  const seconds = Math.floor((t % 60_000) / 1000);
  return pad2(hours) + ":" + pad2(minutes) + ":" + pad2(seconds) + "," + pad3(t % 1000);
}

const LINE_BREAK = /[\r\n]/;

// An empty line ends a cue in every SRT reader, so lines that are empty
// inside a cue's text are dropped (an edited segment can hold one).
function cueText(text: string): string {
  const trimmed = text.trim();
  if (!LINE_BREAK.test(trimmed)) return trimmed;
  return trimmed
    .split(/\r\n|\r|\n/)
    .filter((line) => line.trim() !== "")
    .join(CRLF);
}

export function buildSrt(segments: readonly ParagraphSegment[]): string | null {
  let out = "";
  let count = 0;
  for (const s of segments) {
    const text = cueText(s.text);
    if (text === "") continue;
    count++;
    if (count > 1) out += CRLF + CRLF;
    out += count + CRLF + formatSrtTimestamp(s.start_ms) + " --> " + formatSrtTimestamp(s.end_ms) + CRLF + text;
  }
  return count === 0 ? null : BOM + out + CRLF + CRLF;
}

export function paragraphTexts(segments: readonly ParagraphSegment[]): string[] {
  return groupTranscriptParagraphs(segments)
    .map((p) => p.text.trim().replace(/\r\n|\r|\n/g, CRLF))
    .filter((t) => t !== "");
}

export function buildTxt(segments: readonly ParagraphSegment[]): string | null {
  const texts = paragraphTexts(segments);
  return texts.length === 0 ? null : BOM + texts.join(CRLF + CRLF) + CRLF;
}

export function exportBaseName(fileName: string, fallback: string): string {
  const trimmed = fileName.trim();
  if (trimmed === "") return fallback;
  let base = trimmed.slice(Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\")) + 1);
  const dot = base.lastIndexOf(".");
  if (dot > 0) base = base.slice(0, dot);
  return base === "" ? fallback : base;
}

export function exportFileName(fileName: string, fallback: string, format: string): string {
  return `${exportBaseName(fileName, fallback)}.${format}`;
}

const RESERVED = /^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\.|$)/i;

// The base name a batch export writes under: characters file systems refuse
// become "_", trailing dots and spaces go, device names get a leading "_".
export function safeExportBase(fileName: string, fallback: string): string {
  let base = exportBaseName(fileName, fallback).replace(/[<>:"/\\|?*\u0000-\u001F]/g, "_");
  base = base.replace(/[. ]+$/, "");
  if (base === "") base = fallback;
  if (RESERVED.test(base)) base = `_${base}`;
  return base;
}

// The first free name: base.ext, then "base (2).ext", "base (3).ext", …
export function candidateNames(base: string, format: string): Iterable<string> {
  return {
    *[Symbol.iterator]() {
      yield `${base}.${format}`;
      for (let n = 2; ; n++) yield `${base} (${n}).${format}`;
    },
  };
}

export type ExportFormat = "srt" | "txt" | "docx";
export const EXPORT_FORMATS: readonly ExportFormat[] = ["srt", "txt", "docx"];

// The file's bytes for one format, or null when there is nothing to export.
export async function buildExportContent(segments: readonly ParagraphSegment[], format: ExportFormat): Promise<Uint8Array | null> {
  if (format === "docx") {
    const texts = paragraphTexts(segments);
    if (texts.length === 0) return null;
    const { buildDocx } = await import("./docx");
    return buildDocx(texts);
  }
  const text = format === "srt" ? buildSrt(segments) : buildTxt(segments);
  return text === null ? null : new TextEncoder().encode(text);
}
