// The parts of find and replace that need no window: where the current match
// starts when the bar opens on a selection, and where it goes after a replace.
import { countOccurrences, type TextRange } from "./paragraphs";

export interface ParagraphSelection {
  groupIndex: number;
  start: number;
  end: number;
}

// The first match after the selection: in a later paragraph, or in the same
// one and ending after the selection's start; 0 when there is none.
export function firstMatchFromSelection(matches: readonly TextRange[], selection: ParagraphSelection | null): number {
  if (!selection) return 0;
  const at = matches.findIndex(
    (m) => m.groupIndex > selection.groupIndex || (m.groupIndex === selection.groupIndex && m.end > selection.start),
  );
  return at < 0 ? 0 : at;
}

// After one replace the matches that the replacement itself holds are skipped.
export function indexAfterReplace(index: number, replacement: string, query: string): number {
  return index + countOccurrences(replacement, query);
}

export function currentMatchIndex(stored: number, count: number): number | null {
  if (count === 0) return null;
  return ((stored % count) + count) % count;
}

// The selection's offsets inside the paragraph element that holds its start:
// the length of the text from the element's beginning to the selection start.
export function selectionOffsetInParagraph(selection: Selection | null): ParagraphSelection | null {
  if (!selection || selection.rangeCount === 0 || !selection.anchorNode) return null;
  const anchor = selection.anchorNode;
  const element = (anchor.nodeType === Node.ELEMENT_NODE ? (anchor as Element) : anchor.parentElement)?.closest("[data-group-index]");
  if (!element) return null;
  const range = selection.getRangeAt(0);
  const before = document.createRange();
  before.selectNodeContents(element);
  try {
    before.setEnd(range.startContainer, range.startOffset);
  } catch {
    return null;
  }
  const start = before.toString().length;
  return { groupIndex: Number(element.getAttribute("data-group-index")), start, end: start + selection.toString().length };
}
