// The Word export. Loaded on first use only, so the document writer stays out
// of the entry chunk.
import { Document, Packer, Paragraph, TextRun } from "docx";

// XML 1.0 refuses C0 controls other than tab, line feed and carriage return
// (and two non-characters); a pasted U+000B in a segment would make a package
// Word refuses to open, so they are dropped from the runs.
const XML_FORBIDDEN = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/g;

export function docxRunText(line: string): string {
  return line.replace(XML_FORBIDDEN, "");
}

// One paragraph per text; its CR LF lines are runs, every run after the first
// starting with a line break. The page is the writer's default A4 section.
export async function buildDocx(paragraphs: readonly string[]): Promise<Uint8Array> {
  const doc = new Document({
    styles: {
      default: {
        document: {
          run: { size: 24 },
          paragraph: { spacing: { after: 160, line: 360 } },
        },
      },
    },
    sections: [
      {
        children: paragraphs.map(
          (text) =>
            new Paragraph({
              children: text.split("\r\n").map((line, i) => new TextRun({ text: docxRunText(line), ...(i > 0 ? { break: 1 } : {}) })),
            }),
        ),
      },
    ],
  });
  return new Uint8Array(await Packer.toArrayBuffer(doc));
}
