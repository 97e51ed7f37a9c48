// The history page's arithmetic: which records are shown, on which page, and
// what a typed page number means.
import type { HistoryItem } from "../../features/contract";

export const HISTORY_PAGE_SIZE = 100;

export interface SearchResult {
  query: string;
  ids: Set<string>;
}

export function shownRecords(history: readonly HistoryItem[], query: string, search: SearchResult | null): readonly HistoryItem[] {
  if (query === "" || !search) return history;
  return history.filter((h) => search.ids.has(h.task_id));
}

export function pageCount(shown: number): number {
  return Math.max(1, Math.ceil(shown / HISTORY_PAGE_SIZE));
}

export function pageRows<T>(shown: readonly T[], page: number): { effectivePage: number; rows: readonly T[] } {
  const effectivePage = Math.min(page, pageCount(shown.length));
  const from = (effectivePage - 1) * HISTORY_PAGE_SIZE;
  return { effectivePage, rows: shown.slice(from, from + HISTORY_PAGE_SIZE) };
}

// The page a typed field commits to, or null to restore the current number.
export function committedPage(text: string, current: number, count: number): number | null {
  if (!/^\d+$/.test(text.trim())) return null;
  const n = Number(text.trim());
  if (!Number.isSafeInteger(n) || n <= 0) return null;
  const target = Math.min(n, count);
  return target === current ? null : target;
}

export interface DeleteOutcome {
  deleted: string[];
  failed: number;
  reason: string | null;
}

// One record after another; each success is reported at once, the first
// failure's text is kept and the loop goes on.
export async function deleteRecords(
  ids: readonly string[],
  remove: (id: string) => Promise<unknown>,
  onDeleted: (id: string) => void,
  describe: (error: unknown) => string,
): Promise<DeleteOutcome> {
  const out: DeleteOutcome = { deleted: [], failed: 0, reason: null };
  for (const id of ids) {
    try {
      await remove(id);
      out.deleted.push(id);
      onDeleted(id);
    } catch (error) {
      out.failed++;
      out.reason ??= describe(error);
    }
  }
  return out;
}

// Remembered while a record is open, so that the list comes back as it was.
export let historyReturnPosition: { page: number; scroll: number } | null = null;
export function setHistoryReturnPosition(value: { page: number; scroll: number } | null): void {
  historyReturnPosition = value;
}
