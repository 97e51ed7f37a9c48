import { AlertTriangle, ArrowLeft, Check, Clock, Download, Loader2, RefreshCw, Trash2 } from "lucide-react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import type { ModelDownloadEvent, ModelItem } from "../../../features/contract";
import { hasScriptBridge } from "../../../lib/bridge";
import { cn } from "../../../lib/cn";
import { currentLocale } from "../../../locales/i18n";
import { formatPercent } from "../../../locales/format";
import { modelDisplayName, modelLanguages, modelRatings, modelRequirements, SAMPLE_MODELS } from "./modelTables";
import type { SettingsModels } from "./useSettingsModels";

export function RatingBar({ label, value }: { label: string; value: number | undefined }) {
  const { t } = useTranslation();
  const rated = value !== undefined;
  return (
    <div className="flex items-center gap-3 text-xs text-gray-600">
      {/* 4 rem at its 12 px text, in that text's own unit, so that the
          engine's smallest font size (a page zoomed far out) widens it too. */}
      <div className="w-[calc(64em/12)] shrink-0 text-right">{label}</div>
      <div
        {...(rated
          ? {
              role: "meter",
              "aria-valuemin": 0,
              "aria-valuemax": 5,
              "aria-valuenow": value,
              "aria-valuetext": t("settings:models.ratingValue", { value }),
            }
          : { role: "img" })}
        aria-label={rated ? label : t("settings:models.unrated")}
        className="h-1.5 flex-1 overflow-hidden rounded-full bg-gray-200"
      >
        <div className="h-full rounded-full bg-primary" style={{ width: `${rated ? value * 20 : 0}%` }} />
      </div>
    </div>
  );
}

interface CardProps {
  item: ModelItem;
  event: ModelDownloadEvent | null;
  queued: boolean;
  anyRunning: boolean;
  preview: boolean;
  onSelect(): void;
  onDownload(): void;
  onDelete(): void;
}

function ModelCard({ item, event, queued, anyRunning, preview, onSelect, onDownload, onDelete }: CardProps) {
  const { t } = useTranslation();
  const name = modelDisplayName(item, t);
  const downloading = !!event && event.phase !== "completed" && event.phase !== "failed";
  const ratings = modelRatings[item.id];
  const requirement = modelRequirements[item.id];
  const selectable = item.ready && !anyRunning && !preview;
  // Its own files are sound but a part it shares with other models is not:
  // that part is named, and the download repairs it.
  const brokenParts = item.files_ready && !item.check_failed ? (item.unready_parts ?? []) : [];
  const note = !item.ready
    ? !item.download_available
      ? t("settings:models.platformUnsupported")
      : item.check_failed
        ? t("settings:models.checkFailed")
        : brokenParts.length > 0
          ? brokenParts.map((part) => t("settings:models.partIssue", { part: t(`settings:models.part.${part}`) })).join("\n")
          : item.files_ready
            ? t("settings:models.corruptedIssue")
            : null
    : null;

  const body = (
    <>
      <div className="flex items-center gap-2">
        <h2 className="text-sm font-semibold text-gray-900">{name}</h2>
        {item.is_default && (
          <span className="inline-flex items-center gap-1 rounded-full bg-blue-100 px-2 py-0.5 text-xs text-blue-700">
            <Check aria-hidden className="h-3 w-3" />
            {t("settings:models.active")}
          </span>
        )}
      </div>
      <div className="mt-2 flex flex-wrap gap-1 pr-24">
        {(modelLanguages[item.id] ?? []).map((tag) => (
          <div key={tag} className="rounded bg-gray-100 px-1.5 py-0.5 text-xs text-gray-600">
            {t(`settings:models.languages.${tag}`)}
          </div>
        ))}
      </div>
      <div className="mt-3 flex flex-col gap-1.5 pr-28">
        <RatingBar label={t("settings:models.accuracy")} value={ratings?.accuracy} />
        <RatingBar label={t("settings:models.speed")} value={ratings?.speed} />
      </div>
      {requirement && <p className="mt-2 text-xs text-gray-500">{t(`settings:models.requirement.${requirement}`)}</p>}
      {note && (
        <p data-testid="model-note" className="mt-2 flex items-center gap-1 whitespace-pre-line text-xs text-amber-700">
          <AlertTriangle aria-hidden className="h-3.5 w-3.5" />
          {note}
        </p>
      )}
    </>
  );

  let action = null;
  const retrying = event?.phase === "retrying";
  if (downloading || queued || !item.ready) {
    // Another model's download does not block this button: the back end runs
    // downloads one after another, and the card says this one is queued.
    action = (
      <button
        type="button"
        data-testid="model-download"
        data-state={queued ? "queued" : retrying ? "retrying" : downloading ? "downloading" : "idle"}
        aria-label={
          queued
            ? t("settings:models.queuedModel", { name })
            : retrying
              ? t("settings:models.retryingModel", { name })
              : downloading
                ? t("settings:models.downloadingModel", { name, percent: formatPercent(event?.progress ?? 0, currentLocale()) })
                : !item.download_available
                  ? t("settings:models.downloadUnavailableModel", { name })
                  : brokenParts.length > 0
                    ? t("settings:models.repairModel", { name })
                    : t("settings:models.downloadModel", { name })
        }
        title={queued ? t("settings:models.queuedHint") : retrying ? t("settings:models.startup.phase.retrying", { attempt: event?.attempt ?? 2 }) : undefined}
        disabled={preview || downloading || queued || !item.download_available}
        onClick={onDownload}
        className="inline-flex h-8 items-center gap-1.5 rounded-lg border border-gray-200 bg-surface px-3 text-xs font-medium text-gray-800 hover:bg-gray-50 disabled:cursor-not-allowed disabled:opacity-60"
      >
        {queued ? (
          <>
            <Clock aria-hidden className="h-3.5 w-3.5" />
            {t("settings:models.queued")}
          </>
        ) : retrying ? (
          <>
            <RefreshCw aria-hidden className="h-3.5 w-3.5 animate-spin" />
            {t("settings:models.retrying")}
          </>
        ) : downloading ? (
          <>
            <Loader2 aria-hidden className="h-3.5 w-3.5 animate-spin" />
            <span className="tabular-nums">{formatPercent(event?.progress ?? 0, currentLocale())}</span>
          </>
        ) : (
          <>
            <Download aria-hidden className="h-3.5 w-3.5" />
            {!item.download_available
              ? t("settings:models.downloadUnavailable")
              : brokenParts.length > 0
                ? t("settings:models.repair")
                : t("settings:models.download")}
          </>
        )}
      </button>
    );
  } else if (!item.is_default) {
    action = (
      <button
        type="button"
        aria-label={t("settings:models.deleteModel", { name })}
        disabled={preview || anyRunning}
        onClick={onDelete}
        className="inline-flex h-8 items-center gap-1.5 rounded-lg border border-red-200 bg-surface px-3 text-xs font-medium text-red-600 hover:bg-red-50 disabled:cursor-not-allowed disabled:opacity-60"
      >
        <Trash2 aria-hidden className="h-3.5 w-3.5" />
        {t("settings:models.delete")}
      </button>
    );
  }

  return (
    <div
      data-testid="model-card"
      data-model-id={item.id}
      className={cn(
        "relative overflow-hidden rounded-xl border",
        item.is_default ? "border-primary bg-blue-50/50" : "border-gray-200 bg-surface",
      )}
    >
      {/* The whole card selects a ready model, but the button lies under the
          card's content instead of holding it: a button's content is only
          its name to a screen reader, which then heard the title, every tag
          and every rating run together. */}
      {item.ready && (
        <button
          type="button"
          aria-label={t("settings:models.selectModel", { name })}
          aria-pressed={item.is_default}
          disabled={!selectable}
          onClick={onSelect}
          className="absolute inset-0 h-full w-full rounded-xl enabled:hover:bg-gray-50/60 disabled:cursor-default focus-visible:outline focus-visible:outline-2 focus-visible:-outline-offset-2 focus-visible:outline-primary"
        />
      )}
      <div className={cn("relative p-4", item.ready && "pointer-events-none")}>{body}</div>
      {action && <div className="absolute right-4 top-4">{action}</div>}
      {downloading && (
        <div
          role="progressbar"
          aria-label={t("settings:models.download")}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={event?.progress ?? 0}
          data-testid="model-progress"
          className="absolute inset-x-0 bottom-0 h-1 bg-gray-200"
        >
          <div className="h-full bg-primary transition-[width] duration-300" style={{ width: `${event?.progress ?? 0}%` }} />
        </div>
      )}
    </div>
  );
}

export default function ModelsPage({ models }: { models: SettingsModels }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const preview = !hasScriptBridge();
  const { state, event, running, downloadingId, queuedIds } = models;
  const list = preview ? SAMPLE_MODELS : state?.models;
  const failedHere = !!event && event.phase === "failed" && !!list?.some((m) => m.id === event.model_id && !m.ready);

  return (
    <div data-testid="models-page" className="mx-auto flex max-w-[1100px] flex-col gap-4 px-6 pb-10 pt-3">
      <div className="flex items-center gap-2">
        <button
          type="button"
          onClick={() => navigate("/settings")}
          className="inline-flex h-8 items-center gap-1 rounded-lg px-2 text-sm text-gray-600 hover:bg-gray-100"
        >
          <ArrowLeft aria-hidden className="h-4 w-4" />
          {t("common:back")}
        </button>
        <h1 className="text-lg font-semibold text-gray-900">{t("settings:models.title")}</h1>
      </div>
      <p className="-mt-2 text-sm text-gray-500">{t("settings:models.selectionHint")}</p>
      {state && !state.default_model_ready && !preview && (
        <p className="flex items-center gap-1.5 text-sm text-amber-700">
          <AlertTriangle aria-hidden className="h-4 w-4" />
          {t("settings:models.defaultIssue")}
        </p>
      )}
      {failedHere && (
        <p className="flex items-center gap-1.5 text-sm text-amber-700">
          <AlertTriangle aria-hidden className="h-4 w-4" />
          {t("settings:models.downloadFailed")}
        </p>
      )}
      {!list && running && event && (
        <p className="text-sm text-gray-600">
          {t(`settings:models.startup.phase.${event.phase}`, { attempt: event.attempt ?? 2 })} · {formatPercent(event.progress, currentLocale())}
        </p>
      )}
      {!list ? (
        <div className="flex items-center justify-center gap-2 py-16 text-sm text-gray-500">
          <Loader2 aria-hidden className="h-4 w-4 animate-spin" />
          {t("settings:models.loading")}
        </div>
      ) : (
        <div className="grid grid-cols-1 gap-3 min-[920px]:grid-cols-2">
          {list.map((item) => (
            <ModelCard
              key={item.id}
              item={item}
              event={downloadingId === item.id ? (event?.model_id === item.id ? event : { model_id: item.id, phase: "starting", downloaded_bytes: 0, total_bytes: null, progress: 0 }) : null}
              queued={queuedIds.includes(item.id)}
              anyRunning={running}
              preview={preview}
              onSelect={() => void models.select(item)}
              onDownload={() => void models.download(item)}
              onDelete={() => void models.remove(item)}
            />
          ))}
        </div>
      )}
      <p className="text-xs text-gray-500">{t("settings:models.ratingNote")}</p>
    </div>
  );
}
