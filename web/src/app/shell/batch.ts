// Which finished batch of files deserves a desktop notification. Only tasks
// the interface submitted count; the agent tool server's tasks never do.
import type { TaskEvent, TaskSnapshot } from "../../features/contract";

export const SHORT_BATCH_MS = 15_000;

interface Outcome {
  name: string;
  ok: boolean;
}

export interface BatchSummary {
  ok: number;
  failed: number;
  name: string; // the file name of the first outcome
}

export class BatchTracker {
  private startedAt: number | null = null;
  private outcomes = new Map<string, Outcome>();

  // `task` is the event's task, or for events carrying only an id the task as
  // the list held it before the event; `active` is the list after the event.
  handle(event: TaskEvent, task: TaskSnapshot | undefined, active: readonly TaskSnapshot[], now: number): BatchSummary | null {
    if (!task || task.source !== "gui") return null;
    if (this.startedAt === null) this.startedAt = now;
    if (event.type === "completed" || event.type === "failed") this.outcomes.set(task.id, { name: task.file_name, ok: event.type === "completed" });
    else if (event.type === "retried" || event.type === "discarded") this.outcomes.delete(task.id);
    if (active.some((t) => t.source === "gui" && t.status !== "failed")) return null;

    const startedAt = this.startedAt;
    const outcomes = [...this.outcomes.values()];
    this.startedAt = null;
    this.outcomes = new Map();
    if (outcomes.length === 0) return null;
    if (outcomes.length === 1 && now - startedAt < SHORT_BATCH_MS) return null;
    const ok = outcomes.filter((o) => o.ok).length;
    return { ok, failed: outcomes.length - ok, name: outcomes[0].name };
  }
}

export function batchNotificationText(summary: BatchSummary, t: (key: string, options?: Record<string, unknown>) => string): string {
  const { ok, failed, name } = summary;
  if (failed === 0) return ok === 1 ? t("tasks:notification.completedOne", { name }) : t("tasks:notification.completedMany", { count: ok });
  if (ok === 0) return failed === 1 ? t("tasks:notification.failedOne", { name }) : t("tasks:notification.failedMany", { count: failed });
  return t("tasks:notification.partial", { count: ok, failed });
}
