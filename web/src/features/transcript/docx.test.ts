import JSZip from "jszip";
import { describe, expect, it } from "vitest";
import { buildExportContent } from "./exportContent";
import type { ParagraphSegment } from "./paragraphs";

const seg = (id: string, text: string, start: number, end: number, speaker: number | null = 1): ParagraphSegment => ({
  id,
  start_ms: start,
  end_ms: end,
  speaker,
  speaker_name: null,
  text,
});

async function parts(bytes: Uint8Array) {
  const zip = await JSZip.loadAsync(bytes);
  return {
    document: await zip.file("word/document.xml")!.async("string"),
    styles: await zip.file("word/styles.xml")!.async("string"),
  };
}

describe("export content", () => {
  it("is nothing in every format when every segment is blank", async () => {
    const blank = [seg("a", "  ", 0, 1000), seg("b", "\n", 1000, 2000)];
    for (const format of ["srt", "txt", "docx"] as const) expect(await buildExportContent(blank, format)).toBeNull();
  });

  it("writes the text formats as UTF-8 with a byte order mark", async () => {
    for (const format of ["srt", "txt"] as const) {
      const bytes = (await buildExportContent([seg("a", "你好", 0, 1000)], format))!;
      expect([...bytes.slice(0, 3)]).toEqual([0xef, 0xbb, 0xbf]);
      expect(new TextDecoder().decode(bytes)).toContain("你好");
    }
  });

  it("builds a Word package with the page, sizes and spacing of the export", async () => {
    const bytes = (await buildExportContent([seg("a", "Hello.", 0, 1000), seg("b", "Second", 20_000, 21_000)], "docx"))!;
    const { document, styles } = await parts(bytes);
    expect(styles).toMatch(/<w:docDefaults>.*<w:sz w:val="24"\/>/s);
    expect(styles).toMatch(/<w:spacing w:after="160" w:line="360"\/>/);
    expect(document).toMatch(/<w:pgSz w:w="11906" w:h="16838" w:orient="portrait"\/>/);
    expect(document).toMatch(/<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"\/>/);
    expect(document.match(/<w:p>/g)).toHaveLength(2);
  });

  // A two-line paragraph stays one paragraph: a second run after a line break.
  // A vertical tab pasted into a segment is not XML 1.0 and would make Word
  // refuse the whole file.
  it("keeps lines of a paragraph as runs and drops characters XML forbids", async () => {
    const { document } = await parts((await buildExportContent([seg("a", "first line\nsecond\u000Bline", 0, 1000)], "docx"))!);
    const paragraph = document.slice(document.indexOf("<w:body>"), document.indexOf("<w:sectPr"));
    expect(paragraph.match(/<w:p>/g)).toHaveLength(1);
    expect(paragraph).toMatch(/<w:t xml:space="preserve">first line<\/w:t><\/w:r><w:r><w:br\/><w:t xml:space="preserve">secondline<\/w:t>/);
    expect(document).not.toContain("\u000B");
  });
});
