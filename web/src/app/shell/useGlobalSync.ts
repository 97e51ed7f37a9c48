import { useEffect } from "react";
import type { LiveRecordingEvent, TaskEvent } from "../../features/contract";
import { getLiveRecording, onExitRequested, onRecordingEvent } from "../../features/recording/commands";
import { reloadHistory, stopAndRefreshHistory, useLiveRecordingStore } from "../../features/recording/store";
import { confirmDialog } from "../../features/shell/dialogs";
import { announce, toast } from "../../features/shell/stores";
import { listActiveTasks, onTaskEvent } from "../../features/tasks/commands";
import { useTaskStore } from "../../features/tasks/store";
import { currentLocale, t } from "../../locales/i18n";
import { appWindow, hasScriptBridge, platform, type Unlisten } from "../../lib/bridge";
import { errorCause, errorMessage, isNothingToStop } from "../../lib/errors";
import { logWarn } from "../../lib/log";
import { TaskAnnouncer, taskAnnouncementText } from "./announce";
import { BatchTracker, batchNotificationText } from "./batch";
import { TaskEventPacer } from "./taskEventPacer";

const batch = new BatchTracker();
const announcer = new TaskAnnouncer();

async function notifyBatch(body: string): Promise<void> {
  try {
    const [visible, focused] = await Promise.all([appWindow.isVisible(), appWindow.isFocused()]);
    if (visible && focused) return;
    await platform.notify(t("common:appName"), body);
  } catch (error) {
    logWarn("[task][ui] batch_notification_failed", { error: errorCause(error) });
  }
}

export function applyTaskEvent(event: TaskEvent, now = Date.now()): void {
  const store = useTaskStore.getState();
  const before = "task" in event ? event.task : store.activeTasks.find((x) => x.id === event.task_id);
  switch (event.type) {
    case "discarded":
      store.removeTask(event.task_id);
      break;
    case "completed":
      store.removeTask(event.task_id);
      void reloadHistory();
      break;
    default:
      store.upsertTask(event.task);
  }
  const summary = batch.handle(event, before, useTaskStore.getState().activeTasks, now);
  if (summary) void notifyBatch(batchNotificationText(summary, t));
  const heard = announcer.handle(event, before, now);
  if (heard) announce(taskAnnouncementText(heard, t, currentLocale()));
}

let exitInProgress = false;

// The user quit from the tray while recording: ask, stop and save, then exit.
export async function confirmExitDuringRecording(): Promise<void> {
  if (exitInProgress) return;
  exitInProgress = true;
  try {
    const ok = await confirmDialog(t("recording:exitMessage"), {
      title: t("recording:exitTitle"),
      kind: "warning",
      okLabel: t("recording:exitConfirm"),
      cancelLabel: t("common:cancel"),
    });
    if (!ok) return;
    try {
      await stopAndRefreshHistory();
    } catch (error) {
      if (!isNothingToStop(error)) throw error;
    }
    await platform.exit(0);
  } catch (error) {
    toast.error(errorMessage(error));
  } finally {
    exitInProgress = false;
  }
}

function applyRecordingEvent(event: LiveRecordingEvent): void {
  useLiveRecordingStore.getState().applyEvent(event);
  if (event.type === "error") toast.error(errorMessage(event));
}

// Keeps the task list, the history list and the live recording current for
// the whole life of the page, whatever page is shown.
export function useGlobalSync(): void {
  useEffect(() => {
    if (!hasScriptBridge()) return;
    let cancelled = false;
    const unlisteners: Unlisten[] = [];
    const keep = (unlisten: Unlisten) => (cancelled ? unlisten() : unlisteners.push(unlisten));

    listActiveTasks().then(
      (list) => !cancelled && Array.isArray(list) && useTaskStore.getState().setActiveTasks(list),
      (error) => logWarn("[task][ui] active_tasks_load_failed", { error: errorCause(error) }),
    );
    void reloadHistory();
    const pacer = new TaskEventPacer((event) => !cancelled && applyTaskEvent(event));
    onTaskEvent((event) => !cancelled && pacer.push(event)).then(keep, (error) =>
      logWarn("[task][ui] task_event_listen_failed", { error: errorCause(error) }),
    );

    // Events before the first snapshot are held back and replayed after it;
    // the store's sequence numbers drop whatever the snapshot already holds.
    let held: LiveRecordingEvent[] | null = [];
    const onRecording = (event: LiveRecordingEvent) => {
      if (cancelled) return;
      if (held) held.push(event);
      else applyRecordingEvent(event);
    };
    Promise.all([onRecordingEvent(onRecording).then(keep), onExitRequested(() => void confirmExitDuringRecording()).then(keep)])
      .then(
        async () => {
          try {
            const snapshot = await getLiveRecording();
            if (!cancelled) useLiveRecordingStore.getState().applySnapshot(snapshot);
          } catch (error) {
            logWarn("[recording][ui] snapshot_load_failed", { error: errorCause(error) });
          }
        },
        (error) => logWarn("[recording][ui] event_listen_failed", { error: errorCause(error) }),
      )
      .finally(() => {
        const pending = held ?? [];
        held = null;
        if (!cancelled) pending.forEach(applyRecordingEvent);
      });

    return () => {
      cancelled = true;
      unlisteners.forEach((u) => u());
    };
  }, []);
}
