// Writing exports: one file through the save dialog (result page), or many
// records into one folder without ever replacing a file (history page).
import { getTranscriptionResult } from "../history/commands";
import { hasScriptBridge, platform } from "../../lib/bridge";
import { errorMessage } from "../../lib/errors";
import { logError, logInfo, trackUiEvent } from "../../lib/log";
import { t } from "../../locales/i18n";
import { toast } from "../shell/stores";
import type { TranscriptionSegment } from "../contract";
import { buildExportContent, candidateNames, exportFileName, safeExportBase, type ExportFormat } from "./exportContent";

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(binary);
}

export const FORMAT_LABEL_KEYS: Record<ExportFormat, string> = {
  srt: "history:srtFilter",
  txt: "history:txtFilter",
  docx: "history:docxFilter",
};

export interface BatchExportOutcome {
  exportedIds: string[];
  exportedPaths: string[];
  emptyCount: number;
  failedCount: number;
}

function errorType(error: unknown): string {
  if (error instanceof Error) return error.name || error.constructor.name;
  return typeof error;
}

// Records in flight at once. Each record is a few bridge round trips, and a
// round trip waits for the window's next turn (much longer while a spinner
// animates), so overlapping records is what makes a large batch fast.
export const BATCH_EXPORT_IN_FLIGHT = 8;

// The candidate names of one record in the folder, each joined and checked
// once; checks can start before the record's turn to choose.
class NameProbe {
  private readonly probes: Array<Promise<{ path: string; exists: boolean }>> = [];
  private readonly names: Iterator<string>;

  constructor(
    private readonly folder: string,
    base: string,
    format: ExportFormat,
  ) {
    this.names = candidateNames(base, format)[Symbol.iterator]();
  }

  probe(n: number): Promise<{ path: string; exists: boolean }> {
    while (this.probes.length <= n) {
      const name = this.names.next().value as string;
      const probe = platform.joinPath(this.folder, name).then(async (path) => ({ path, exists: await platform.exists(path) }));
      probe.catch(() => undefined); // awaited later, when the record chooses
      this.probes.push(probe);
    }
    return this.probes[n];
  }

  // The first name neither in the folder nor taken by an earlier record of
  // this batch (whose file may not be written yet).
  async firstFree(taken: Set<string>): Promise<string> {
    for (let n = 0; ; n++) {
      const { path, exists } = await this.probe(n);
      if (!exists && !taken.has(path)) return path;
    }
  }
}

// Writes under the first free numbered name in the folder; the write itself is
// create-new, so a name taken between the check and the write fails instead
// of replacing.
export async function writeExportFile(folder: string, fileName: string, fallback: string, format: ExportFormat, bytes: Uint8Array): Promise<string> {
  const path = await new NameProbe(folder, safeExportBase(fileName, fallback), format).firstFree(new Set());
  await platform.writeFile(path, bytesToBase64(bytes), { createNew: true });
  return path;
}

type RecordOutcome = { path: string } | "empty" | "failed";

// Records are fetched, built and written several at once, but each chooses
// its name only after the record before it has chosen, so the numbering is
// the list order's. The write is create-new: a file made at the chosen name
// after the check fails that record instead of being replaced.
export async function exportHistoryRecords(
  records: ReadonlyArray<{ task_id: string; file_name: string }>,
  folder: string,
  fallback: string,
  format: ExportFormat,
): Promise<BatchExportOutcome> {
  const outcomes: RecordOutcome[] = new Array(records.length);
  const taken = new Set<string>();
  // Earlier records with the same base name will take the first free names,
  // so a record checks that many more candidates ahead of its turn.
  const bases = records.map((r) => safeExportBase(r.file_name, fallback));
  const sameBaseBefore = new Map<string, number>();
  const lookAhead = bases.map((base) => {
    const n = sameBaseBefore.get(base) ?? 0;
    sameBaseBefore.set(base, n + 1);
    return n;
  });
  const turns = records.map(() => {
    let done!: () => void;
    const chosen = new Promise<void>((resolve) => (done = resolve));
    return { chosen, done };
  });

  const exportOne = async (i: number): Promise<RecordOutcome> => {
    const record = records[i];
    try {
      const result = await getTranscriptionResult(record.task_id);
      const bytes = await buildExportContent(result.segments, format);
      if (!bytes) return "empty";
      const names = new NameProbe(folder, bases[i], format);
      for (let n = 0; n <= lookAhead[i]; n++) names.probe(n);
      if (i > 0) await turns[i - 1].chosen;
      const path = await names.firstFree(taken);
      taken.add(path);
      turns[i].done();
      await platform.writeFile(path, bytesToBase64(bytes), { createNew: true });
      return { path };
    } catch (error) {
      logError("[history][ui] batch_export_item_failed", { task_id: record.task_id, format, error_type: errorType(error) });
      return "failed";
    } finally {
      // A record that never chose (empty, or failed before) passes the turn
      // on only once the record before it has chosen.
      if (i === 0) turns[i].done();
      else void turns[i - 1].chosen.then(turns[i].done);
    }
  };

  // Workers take records in list order, so the record a turn waits for is
  // always already under way.
  let next = 0;
  const worker = async () => {
    while (next < records.length) {
      const i = next++;
      outcomes[i] = await exportOne(i);
    }
  };
  await Promise.all(Array.from({ length: Math.min(BATCH_EXPORT_IN_FLIGHT, records.length) }, worker));

  const out: BatchExportOutcome = { exportedIds: [], exportedPaths: [], emptyCount: 0, failedCount: 0 };
  outcomes.forEach((outcome, i) => {
    if (outcome === "empty") out.emptyCount++;
    else if (outcome === "failed") out.failedCount++;
    else {
      out.exportedIds.push(records[i].task_id);
      out.exportedPaths.push(outcome.path);
    }
  });
  logInfo("[history][ui] batch_export_completed", {
    format,
    exported_count: out.exportedIds.length,
    empty_count: out.emptyCount,
    failed_count: out.failedCount,
  });
  return out;
}

// The result page's export: one file, placed by the save dialog (which may
// replace a file the user chose to replace).
export async function exportSingle(fileName: string, segments: readonly TranscriptionSegment[], format: ExportFormat): Promise<void> {
  if (!hasScriptBridge()) return;
  try {
    const bytes = await buildExportContent(segments, format);
    if (!bytes) {
      toast.error(t("history:noContent"));
      return;
    }
    const path = await platform.saveDialog({
      title: t("history:exportDialogTitle"),
      defaultPath: exportFileName(fileName, t("history:defaultFileName"), format),
      filters: [{ name: t(FORMAT_LABEL_KEYS[format]), extensions: [format] }],
    });
    if (!path) return;
    await platform.writeFile(path, bytesToBase64(bytes));
    trackUiEvent("result_export", { format });
    toast.success(t("history:exported"));
  } catch (error) {
    toast.error(errorMessage(error));
  }
}
