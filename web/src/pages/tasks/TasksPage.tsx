import { CircleStop, FileAudio, FileVideo, ListChecks, RotateCw, Trash2 } from "lucide-react";
import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import type { TaskSnapshot } from "../../features/contract";
import { toast } from "../../features/shell/stores";
import { retryTask } from "../../features/tasks/commands";
import { discardOrFinished } from "../../features/tasks/discard";
import { taskStatusText } from "../../features/tasks/status";
import { useTaskStore } from "../../features/tasks/store";
import { hasScriptBridge } from "../../lib/bridge";
import { cn } from "../../lib/cn";
import { focusFirst, focusLost } from "../../lib/focus";
import { errorMessage } from "../../lib/errors";
import { currentLocale } from "../../locales/i18n";
import { ContactDialog } from "../settings/ContactDialog";
import { HiddenPageHeading } from "../../components/PageHeading";

const sample = (id: string, status: TaskSnapshot["status"], extra: Partial<TaskSnapshot> = {}): TaskSnapshot => ({
  id,
  file_path: `/samples/${id}`,
  file_name: id,
  file_kind: id.endsWith(".mp4") ? "video" : "audio",
  source: "gui",
  status,
  progress: 0,
  created_at_ms: 0,
  ...extra,
});

// Preview mode, where no command is called.
const SAMPLE_TASKS: TaskSnapshot[] = [
  sample("weekly-meeting.m4a", "processing", { stage: "transcribing", progress: 62 }),
  sample("interview.mp4", "queued"),
  sample("lecture.mp3", "queued"),
  sample("voice-note.wav", "failed", { error: { code: "409006", message: "No speech was detected" } }),
];

// Icon, name, status (30 %) and actions. Rows out of view are not laid out
// (a change in one row lays out that row only, however long the list).
const COLUMNS = "grid grid-cols-[2.5rem_minmax(0,1fr)_minmax(0,1.5fr)_6rem] items-center";
const ROW = cn(COLUMNS, "[content-visibility:auto] [contain-intrinsic-size:auto_48px]");

// The icons of every row are drawn from one set of symbols on the page: an
// import of hundreds of files mounts two small elements per icon instead of a
// whole drawing with its attributes.
// A task still waiting or running is stopped; a failed one is thrown away.
const ROW_ICONS = { audio: FileAudio, video: FileVideo, discard: Trash2, cancel: CircleStop } as const;

const RowIconSymbols = memo(function RowIconSymbols() {
  return (
    <svg aria-hidden className="absolute h-0 w-0 overflow-hidden">
      {Object.entries(ROW_ICONS).map(([name, Icon]) => (
        <symbol key={name} id={`task-icon-${name}`} viewBox="0 0 24 24">
          <Icon />
        </symbol>
      ))}
    </svg>
  );
});

function RowIcon({ name, className }: { name: keyof typeof ROW_ICONS; className: string }) {
  return (
    <svg aria-hidden className={className}>
      <use href={`#task-icon-${name}`} />
    </svg>
  );
}

// Texts every row shows, translated once per render of the page.
interface RowLabels {
  retry: string;
  discard: string;
  feedback: string;
}

interface RowProps {
  task: TaskSnapshot;
  busy: boolean;
  t: TFunction;
  locale: string;
  labels: RowLabels;
  onRetry(id: string): void;
  onDiscard(id: string): void;
  onReport(): void;
}

// One task; a progress event re-renders only the row of its task.
const TaskRow = memo(function TaskRow({ task, busy, t, locale, labels, onRetry, onDiscard, onReport }: RowProps) {
  const text = taskStatusText(task, t, locale);
  return (
    <div role="row" data-testid="task-row" data-task-id={task.id} data-status={task.status} className={ROW}>
      <div role="cell" className="py-2">
        <RowIcon name={task.file_kind === "video" ? "video" : "audio"} className="h-5 w-5 text-gray-500" />
      </div>
      <div role="cell" className="min-w-0 py-2 pr-3">
        <div title={task.file_name} className="block max-w-[200px] truncate text-gray-900">
          {task.file_name}
        </div>
      </div>
      <div role="cell" className="min-w-0 py-2">
        <div
          className={cn(
            "relative flex gap-2 overflow-hidden rounded-md px-2 py-1",
            task.status === "failed" ? "items-start" : "items-center",
            task.status === "failed" && "bg-red-50",
          )}
        >
          {task.status === "processing" && (
            <div
              aria-hidden
              className="absolute inset-y-0 left-0 bg-blue-100 transition-[width] duration-300"
              style={{ width: `${task.progress}%` }}
            />
          )}
          <div
            data-testid="task-status"
            className={cn(
              // A failure is read whole, over as many lines as it needs.
              "relative min-w-0 flex-1",
              task.status === "failed" ? "whitespace-normal break-words" : "truncate",
              task.status === "processing" && "text-blue-700",
              task.status === "queued" && "text-gray-500",
              task.status === "failed" && "text-red-700",
            )}
            title={text}
          >
            {text}
          </div>
          {task.status === "failed" && (
            <button type="button" onClick={onReport} className="relative shrink-0 text-xs text-red-700 underline">
              {labels.feedback}
            </button>
          )}
        </div>
      </div>
      <div role="cell" className="py-2 text-right">
        <div className="inline-flex gap-1">
          {task.status === "failed" && (
            <button
              type="button"
              aria-label={labels.retry}
              title={labels.retry}
              disabled={busy}
              onClick={() => onRetry(task.id)}
              className="flex h-8 w-8 items-center justify-center rounded-lg text-gray-600 hover:bg-gray-100 disabled:opacity-40"
            >
              <RotateCw aria-hidden className="h-4 w-4" />
            </button>
          )}
          <button
            type="button"
            aria-label={labels.discard}
            title={labels.discard}
            disabled={busy}
            onClick={() => onDiscard(task.id)}
            className="flex h-8 w-8 items-center justify-center rounded-lg text-gray-600 hover:bg-gray-100 disabled:opacity-40"
          >
            <RowIcon name={task.status === "failed" ? "discard" : "cancel"} className="h-4 w-4" />
          </button>
        </div>
      </div>
    </div>
  );
});

// Where a row's action was pressed from, for the focus once it is done.
function focusOrigin(table: HTMLElement | null, id: string): { index: number; label: string | null } | null {
  const rows = [...(table?.querySelectorAll<HTMLElement>('[data-testid="task-row"]') ?? [])];
  const index = rows.findIndex((r) => r.dataset.taskId === id);
  const active = document.activeElement;
  if (index < 0 || !rows[index].contains(active)) return null;
  return { index, label: active?.getAttribute("aria-label") ?? null };
}

// A retried row loses its retry button and a discarded row goes: the focus
// goes to the row's own button of that name, else its last one (discard),
// else the row that took its place (or the last), else the page's heading,
// never the page body, where the next Tab would start over at the top.
function refocus(table: HTMLElement | null, from: { index: number; label: string | null }) {
  if (!focusLost()) return;
  const rows = [...(table?.querySelectorAll<HTMLElement>('[data-testid="task-row"]') ?? [])];
  const row = rows[Math.min(from.index, rows.length - 1)];
  const buttons = [...(row?.querySelectorAll<HTMLButtonElement>("button") ?? [])].filter((b) => !b.disabled);
  const same = buttons.find((b) => b.getAttribute("aria-label") === from.label);
  focusFirst(same, buttons[buttons.length - 1], document.querySelector<HTMLElement>('[data-testid="tasks-page"] h1'));
}

export default function TasksPage() {
  const { t } = useTranslation();
  const bridge = hasScriptBridge();
  const stored = useTaskStore((s) => s.activeTasks);
  const tasks = bridge ? stored : SAMPLE_TASKS;
  // The set drives the buttons; the ref answers at once, before a render.
  const [inFlight, setInFlight] = useState<ReadonlySet<string>>(new Set());
  const inFlightNow = useRef(new Set<string>());
  const [contactOpen, setContactOpen] = useState(false);
  const locale = currentLocale();
  const labels = useMemo(
    () => ({ retry: t("tasks:retry"), discard: t("tasks:discard"), feedback: t("tasks:feedback") }),
    // The locale stands for the language the texts are in.
    [t, locale],
  );

  const table = useRef<HTMLDivElement>(null);
  // Once the row's buttons are drawn enabled again.
  const [refocusFrom, setRefocusFrom] = useState<{ index: number; label: string | null } | null>(null);
  useLayoutEffect(() => {
    if (!refocusFrom) return;
    setRefocusFrom(null);
    refocus(table.current, refocusFrom);
  }, [refocusFrom]);
  const run = useCallback(async (id: string, action: () => Promise<void>) => {
    if (inFlightNow.current.has(id)) return;
    const from = focusOrigin(table.current, id);
    inFlightNow.current.add(id);
    setInFlight(new Set(inFlightNow.current));
    try {
      await action();
    } catch (error) {
      toast.error(errorMessage(error));
    } finally {
      inFlightNow.current.delete(id);
      setInFlight(new Set(inFlightNow.current));
      if (from) setRefocusFrom(from);
    }
  }, []);
  const retry = useCallback(
    (id: string) =>
      void run(id, async () => {
        await retryTask(id);
      }),
    [run],
  );
  const discard = useCallback(
    (id: string) =>
      void run(id, async () => {
        if ((await discardOrFinished(id)) === "finished") toast.success(t("tasks:justFinished"));
      }),
    [run, t],
  );
  const report = useCallback(() => setContactOpen(true), []);

  if (tasks.length === 0) {
    return (
      <div data-testid="tasks-page" className="flex h-full flex-col items-center justify-center gap-3 pb-20 text-gray-500">
        <HiddenPageHeading>{t("common:nav.tasks")}</HiddenPageHeading>
        <ListChecks aria-hidden className="h-10 w-10" />
        <p className="text-sm">{t("tasks:empty")}</p>
      </div>
    );
  }

  return (
    <div data-testid="tasks-page" className="relative px-6 pb-10 pt-2">
      <HiddenPageHeading>{t("common:nav.tasks")}</HiddenPageHeading>
      <RowIconSymbols />
      <div ref={table} role="table" className="flex w-full flex-col gap-1 text-sm">
        <div role="row" className={cn(COLUMNS, "text-left text-xs text-gray-500")}>
          <div role="columnheader" aria-hidden />
          <div role="columnheader">{t("tasks:column.name")}</div>
          <div role="columnheader">{t("tasks:column.status")}</div>
          <div role="columnheader" className="text-right">
            {t("tasks:column.actions")}
          </div>
        </div>
        <div role="rowgroup" className="flex flex-col gap-1">
          {tasks.map((task) => (
            <TaskRow
              key={task.id}
              task={task}
              busy={!bridge || inFlight.has(task.id)}
              t={t}
              locale={locale}
              labels={labels}
              onRetry={retry}
              onDiscard={discard}
              onReport={report}
            />
          ))}
        </div>
      </div>
      <ContactDialog open={contactOpen} onClose={() => setContactOpen(false)} />
    </div>
  );
}
