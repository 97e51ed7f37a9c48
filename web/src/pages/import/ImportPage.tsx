import { clsx } from "clsx";
import { FileAudio, FileVideo, Upload } from "lucide-react";
import type { KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { SelectMenu } from "../../components/SelectMenu";
import { useModelDownload } from "../../features/models/store";
import { formatDuration } from "../../features/tasks/status";
import { useMediaImport } from "../../features/tasks/useMediaImport";
import { dateTimeFormat } from "../../locales/format";
import { currentLocale } from "../../locales/i18n";
import { ModelStartupPanel } from "./ModelStartupPanel";
import { useImportOptions } from "./useImportOptions";
import { useRecentTranscripts } from "./useRecentTranscripts";
import { HiddenPageHeading } from "../../components/PageHeading";

function completedText(ms: number): string {
  return dateTimeFormat(currentLocale(), { month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" }).format(new Date(ms));
}

function ImportArea({ disabled, submitting, onPick }: { disabled: boolean; submitting: boolean; onPick(): void }) {
  const { t } = useTranslation();
  const activate = () => !disabled && onPick();
  return (
    <div
      role="button"
      tabIndex={0}
      data-testid="import-area"
      aria-disabled={disabled || undefined}
      // The second press of a double click is not a new pick: a dialog
      // answered before it came (cancelled, or failed at once) would
      // otherwise be opened again.
      onClick={(e) => e.detail < 2 && activate()}
      onKeyDown={(e: KeyboardEvent) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          activate();
        }
      }}
      className={clsx(
        "flex flex-col items-center gap-3 rounded-lg px-6 py-12 text-center outline-none transition-colors hover:bg-gray-50 focus-visible:ring-2 focus-visible:ring-primary",
        disabled && "opacity-70",
        submitting ? "cursor-wait" : disabled ? "cursor-not-allowed" : "cursor-pointer",
      )}
    >
      <span className="flex h-14 w-14 items-center justify-center rounded-full bg-blue-50 text-primary">
        <Upload aria-hidden className="h-6 w-6" />
      </span>
      <div className="text-base font-semibold text-gray-900">{submitting ? t("transcription:submitting") : t("transcription:dropzone")}</div>
      <div className="max-w-lg text-xs text-gray-500">{t("transcription:supportedBatch")}</div>
    </div>
  );
}

function RecentList() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { recent, previews } = useRecentTranscripts();
  return (
    <section className="mt-8" data-testid="recent-list">
      <h2 className="mb-3 text-sm font-medium text-gray-500">{t("transcription:recent")}</h2>
      {recent.length === 0 ? (
        <p className="rounded-xl border border-dashed border-gray-200 px-4 py-6 text-center text-sm text-gray-500">{t("transcription:recentEmpty")}</p>
      ) : (
        <div className="flex flex-col gap-2">
          {recent.map((item) => {
            const preview = previews[item.task_id];
            const Icon = item.file_kind === "video" ? FileVideo : FileAudio;
            const text = !preview
              ? ""
              : preview.failed
                ? t("transcription:previewLoadFailed")
                : preview.text
                  ? preview.text
                  : t("transcription:previewEmpty");
            return (
              <button
                type="button"
                key={item.task_id}
                data-testid="recent-card"
                onClick={() => navigate(`/history/${encodeURIComponent(item.task_id)}`, { state: { from: "/" } })}
                className="flex w-full items-center gap-3 rounded-xl border border-gray-200 bg-surface px-4 py-3 text-left hover:bg-gray-50 focus-visible:outline focus-visible:outline-2 focus-visible:outline-primary"
              >
                <Icon aria-hidden className="h-5 w-5 shrink-0 text-gray-500" />
                <span className="min-w-0 flex-1">
                  <span title={item.file_name} className="block truncate text-sm font-medium text-gray-900">
                    {item.file_name}
                  </span>
                  <span data-testid="recent-preview" className="block truncate text-xs text-gray-500">
                    {text}
                  </span>
                </span>
                <span className="hidden shrink-0 flex-col items-end text-xs tabular-nums text-gray-500 md:flex">
                  <span data-testid="recent-duration">{formatDuration(preview?.durationMs)}</span>
                  <span>{completedText(item.completed_at_ms)}</span>
                </span>
              </button>
            );
          })}
        </div>
      )}
    </section>
  );
}

export function ImportPage() {
  const { t } = useTranslation();
  const model = useModelDownload();
  const { isSubmitting, pick } = useMediaImport();
  const options = useImportOptions();
  const menusDisabled = isSubmitting || !options.ready;

  return (
    <div className="mx-auto max-w-[896px] px-6 pb-10 pt-2" data-testid="import-page">
      <HiddenPageHeading>{t("common:nav.newTranscription")}</HiddenPageHeading>
      <div className="rounded-xl border border-gray-200 bg-surface p-2">
        {model.visible ? (
          <ModelStartupPanel
            downloadEvent={model.downloadEvent}
            error={model.error}
            remainingSeconds={model.remainingSeconds}
            retryDownload={() => void model.retryDownload()}
          />
        ) : (
          <ImportArea disabled={isSubmitting || !options.ready} submitting={isSubmitting} onPick={() => void pick()} />
        )}
        <div className="flex flex-wrap items-center justify-end gap-3 border-t border-gray-100 px-3 pb-1 pt-3">
          {options.languages.length > 0 && (
            <SelectMenu
              className="w-max min-w-36"
              label={t("transcription:selectLanguage")}
              value={options.language}
              disabled={menusDisabled}
              options={options.languages.map((code) => ({ value: code, label: t(`transcription:languages.${code}`) }))}
              onChange={(v) => void options.setLanguage(v)}
            />
          )}
          <SelectMenu
            className="w-max min-w-36"
            label={t("transcription:speakerDiarization")}
            value={options.speakerDiarization ? "on" : "off"}
            disabled={menusDisabled}
            options={[
              { value: "off", label: t("transcription:speakerDiarizationOff") },
              { value: "on", label: t("transcription:speakerDiarizationOn") },
            ]}
            onChange={(v) => void options.setSpeakerDiarization(v === "on")}
          />
        </div>
      </div>
      <RecentList />
    </div>
  );
}
