// What a screen reader hears of the file tasks the interface submitted: the
// end of each, with its file name, and now and then how far the running one
// has come. Progress is told once per quarter reached, and never sooner than
// a few seconds after the last thing told: a long file is not a stream of
// percentages, and a batch of short ones is heard as their ends alone. The
// agent tool server's tasks are its own business, as for the batch notice.
import type { TaskEvent, TaskSnapshot } from "../../features/contract";
import { taskStatusText } from "../../features/tasks/status";

export const PROGRESS_STEP = 25;
export const PROGRESS_GAP_MS = 5000;

export type TaskAnnouncement =
  | { kind: "progress"; task: TaskSnapshot }
  | { kind: "completed"; name: string }
  | { kind: "failed"; task: TaskSnapshot };

export class TaskAnnouncer {
  // The quarter last told of each running task.
  private told = new Map<string, number>();
  private lastAt = -Infinity;

  // `task` is the event's task, or for events carrying only an id the task as
  // the list held it before the event.
  handle(event: TaskEvent, task: TaskSnapshot | undefined, now: number): TaskAnnouncement | null {
    if (!task || task.source !== "gui") return null;
    switch (event.type) {
      case "completed":
        this.told.delete(task.id);
        return this.tell({ kind: "completed", name: task.file_name }, now);
      case "failed":
        this.told.delete(task.id);
        return this.tell({ kind: "failed", task: event.task }, now);
      case "retried":
      case "discarded":
        this.told.delete(task.id);
        return null;
      default: {
        const current = event.task;
        if (current.status !== "processing") return null;
        const quarter = Math.floor(current.progress / PROGRESS_STEP);
        // A quarter held back by the gap is told with the first event after it.
        if (quarter <= (this.told.get(current.id) ?? 0) || now - this.lastAt < PROGRESS_GAP_MS) return null;
        this.told.set(current.id, quarter);
        return this.tell({ kind: "progress", task: current }, now);
      }
    }
  }

  private tell(announcement: TaskAnnouncement, now: number): TaskAnnouncement {
    this.lastAt = now;
    return announcement;
  }
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

export function taskAnnouncementText(announcement: TaskAnnouncement, t: Translate, locale: string): string {
  switch (announcement.kind) {
    case "completed":
      return t("tasks:notification.completedOne", { name: announcement.name });
    case "failed":
      return t("tasks:announce.failed", { name: announcement.task.file_name, reason: taskStatusText(announcement.task, t, locale) });
    default:
      return t("tasks:announce.progress", { name: announcement.task.file_name, status: taskStatusText(announcement.task, t, locale) });
  }
}
