import { AlertTriangle, CheckCircle2, CloudDownload, Download, Loader2, RotateCw, X } from "lucide-react";
import { useEffect, useState, type ComponentType } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { currentLocale } from "../../locales/i18n";
import { formatBytes, formatPercent } from "../../locales/format";
import { useTaskStore } from "../tasks/store";
import { checkOnStartup, dismissDialog, downloadAndInstall, relaunch, useUpdateStore, type UpdateProgress } from "./store";

function releaseDate(date: string, locale: string): string {
  const parsed = new Date(date);
  return Number.isNaN(parsed.getTime()) ? date : parsed.toLocaleDateString(locale);
}

export function progressText(progress: UpdateProgress | null, locale: string): string {
  if (!progress) return formatPercent(0, locale);
  if (progress.percent !== null) return formatPercent(progress.percent, locale);
  return formatBytes(progress.downloadedBytes, locale);
}

// The Markdown renderer (with its maths and its style sheet) is loaded only
// when a dialog has notes to show: this guard itself loads with the first
// page, and the renderer would otherwise be parsed before the first paint.
const loadReleaseNotes = () => import("./ReleaseNotes");
type NotesView = ComponentType<{ body: string }>;

// The update dialog, and the start-up check when it is first mounted.
export default function AppUpdateGuard() {
  const { t } = useTranslation();
  const { update, phase, isDialogOpen, progress, error } = useUpdateStore();
  const taskCount = useTaskStore((s) => s.activeTasks.length);
  const locale = currentLocale();

  useEffect(() => {
    void checkOnStartup();
  }, []);

  const hasNotes = (update?.body ?? "").trim() !== "";
  const wantsNotes = isDialogOpen && hasNotes;
  const [notes, setNotes] = useState<{ view: NotesView | null; failed: boolean }>({ view: null, failed: false });
  useEffect(() => {
    if (!wantsNotes || notes.view || notes.failed) return;
    let live = true;
    loadReleaseNotes().then(
      (module) => live && setNotes({ view: module.default, failed: false }),
      () => live && setNotes({ view: null, failed: true }),
    );
    return () => {
      live = false;
    };
  }, [wantsNotes, notes]);

  if (!isDialogOpen || !update) return null;
  // The dialog shows once its notes can: drawn first without them, it grew
  // and re-centred under the pointer, moving Update now from a click aimed at it.
  if (hasNotes && !notes.view && !notes.failed) return null;
  const Notes = notes.view;
  const downloading = phase === "downloading";
  const ready = phase === "ready";
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/25 p-6" data-testid="update-dialog">
      <div role="dialog" aria-modal="true" aria-labelledby="update-heading" className="w-full max-w-[520px] rounded-2xl border border-gray-200 bg-overlay p-6 shadow-xl">
        <div className="flex items-start justify-between gap-4">
          <div>
            <p className="flex items-center gap-1.5 text-xs font-medium text-blue-600">
              {ready ? <CheckCircle2 className="h-3.5 w-3.5" /> : <CloudDownload className="h-3.5 w-3.5" />}
              {t("update:title")}
            </p>
            <h2 id="update-heading" className="mt-1 text-lg font-semibold text-gray-900">
              {t("update:newVersion", { version: update.version })}
            </h2>
            <p className="mt-0.5 text-sm text-gray-500">
              {t("update:currentVersion", { version: update.currentVersion })}
              {update.date ? ` · ${releaseDate(update.date, locale)}` : ""}
            </p>
          </div>
          {!downloading && (
            <button type="button" title={t("update:close")} aria-label={t("update:close")} onClick={() => void dismissDialog()} className="rounded-lg p-1.5 text-gray-500 hover:bg-gray-100">
              <X className="h-4 w-4" />
            </button>
          )}
        </div>
        <div className="mt-4 flex flex-col gap-3">
          {hasNotes ? (
            Notes ? (
              <Notes body={update.body!} />
            ) : (
              // The renderer could not be loaded: the notes as they were written.
              <p className="max-h-52 overflow-auto whitespace-pre-wrap rounded-lg bg-gray-50 px-4 py-3 text-sm text-gray-700" data-testid="update-notes">
                {update.body}
              </p>
            )
          ) : !downloading && !ready && <p className="text-sm text-gray-700">{t("update:readyToInstall")}</p>}
          {taskCount > 0 && !ready && (
            <p className="flex items-start gap-2 rounded-lg bg-amber-50 px-3 py-2 text-sm text-amber-700">
              <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" />
              {t("update:activeTasks", { count: taskCount })}
            </p>
          )}
          {downloading && (
            <div>
              <div className="flex justify-between text-sm text-gray-700">
                <div>{t("update:downloading")}</div>
                <div data-testid="update-progress">{progressText(progress, locale)}</div>
              </div>
              <div className="mt-2 h-2 overflow-hidden rounded-full bg-gray-200">
                <div
                  data-testid="update-bar"
                  className="h-full rounded-full bg-primary transition-[width]"
                  style={{ width: `${progress ? (progress.percent ?? 10) : 0}%` }}
                />
              </div>
            </div>
          )}
          {ready && (
            <p className="flex items-start gap-2 rounded-lg bg-green-50 px-3 py-2 text-sm text-green-700">
              <CheckCircle2 className="mt-0.5 h-4 w-4 shrink-0" />
              {t("update:installed")}
            </p>
          )}
          {error && (
            <p role="alert" className="flex items-start gap-2 rounded-lg bg-red-50 px-3 py-2 text-sm text-red-700">
              <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" />
              {/* Long paths and commands wrap inside the card; a command stands on a line of its own. */}
              <span className="min-w-0 whitespace-pre-line [overflow-wrap:anywhere]">{error}</span>
            </p>
          )}
        </div>
        <div className="mt-6 flex justify-end gap-2">
          {!ready && (
            <Button disabled={downloading} onClick={() => void dismissDialog()}>
              {t("update:later")}
            </Button>
          )}
          {ready ? (
            <Button variant="primary" onClick={() => void relaunch()}>
              <RotateCw className="h-4 w-4" />
              {t("update:restart")}
            </Button>
          ) : (
            <Button variant="primary" disabled={downloading || !!update.installBlock} onClick={() => void downloadAndInstall()}>
              {downloading ? <Loader2 className="h-4 w-4 animate-spin" /> : <Download className="h-4 w-4" />}
              {downloading ? t("update:updating") : t("update:installNow")}
            </Button>
          )}
        </div>
      </div>
    </div>
  );
}
