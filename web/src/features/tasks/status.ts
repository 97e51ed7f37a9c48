import type { TaskSnapshot } from "../contract";
import { errorMessage } from "../../lib/errors";
import { formatPercent } from "../../locales/format";

type Translate = (key: string) => string;

// The extensions offered by the file dialog's filter, in the order shown.
export const mediaFileExtensions = [
  "wav", "mp3", "flac", "aac", "m4a", "m4b", "ogg", "opus", "mka", "wma",
  "amr", "awb", "aif", "aiff", "aifc", "caf", "mp4", "m4v", "mov", "mkv",
  "webm", "avi", "flv", "3gp", "ts", "mts", "m2ts", "mpg", "mpeg", "vob",
] as const;

// The status cell of a task row: the stage with its percent, or the failure.
export function taskStatusText(task: Pick<TaskSnapshot, "status" | "stage" | "progress" | "error">, t: Translate, locale: string): string {
  switch (task.status) {
    case "queued":
      return t("tasks:status.queued");
    case "processing": {
      const label = task.stage ? t(`tasks:status.${task.stage}`) : t("tasks:status.processing");
      return `${label} (${formatPercent(task.progress, locale)})`;
    }
    default:
      return task.error ? errorMessage(task.error) : t("tasks:status.failed");
  }
}

// Minutes and seconds, two digits each; minutes run past 60.
export function formatDuration(ms: number | null | undefined): string {
  if (!ms || !(ms > 0)) return "--:--";
  const seconds = Math.floor(ms / 1000);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`;
}
