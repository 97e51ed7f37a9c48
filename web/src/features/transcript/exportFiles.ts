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

// Writes under the first free numbered name in the folder; the write itself is
// create-new, so a name taken between the check and the write fails instead
// of replacing.
export async function writeExportFile(folder: string, fileName: string, fallback: string, format: ExportFormat, bytes: Uint8Array): Promise<string> {
  const base = safeExportBase(fileName, fallback);
  for (const name of candidateNames(base, format)) {
    const path = await platform.joinPath(folder, name);
    if (await platform.exists(path)) continue;
    await platform.writeFile(path, bytesToBase64(bytes), { createNew: true });
    return path;
  }
  throw new Error("no free file name");
}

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

export async function exportHistoryRecords(
  records: ReadonlyArray<{ task_id: string; file_name: string }>,
  folder: string,
  fallback: string,
  format: ExportFormat,
): Promise<BatchExportOutcome> {
  const out: BatchExportOutcome = { exportedIds: [], exportedPaths: [], emptyCount: 0, failedCount: 0 };
  for (const record of records) {
    try {
      const result = await getTranscriptionResult(record.task_id);
      const bytes = await buildExportContent(result.segments, format);
      if (!bytes) {
        out.emptyCount++;
        continue;
      }
      out.exportedPaths.push(await writeExportFile(folder, record.file_name, fallback, format, bytes));
      out.exportedIds.push(record.task_id);
    } catch (error) {
      out.failedCount++;
      logError("[history][ui] batch_export_item_failed", { task_id: record.task_id, format, error_type: errorType(error) });
    }
  }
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
