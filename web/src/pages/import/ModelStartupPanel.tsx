import { AlertTriangle, Download } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import type { ModelDownloadEvent } from "../../features/contract";
import { errorMessage } from "../../lib/errors";
import { currentLocale } from "../../locales/i18n";
import { formatBytes, formatPercent } from "../../locales/format";
import { ContactDialog } from "../settings/ContactDialog";

interface Props {
  downloadEvent: ModelDownloadEvent | null;
  error: unknown;
  remainingSeconds: number | null;
  retryDownload(): void;
}

export function remainingText(seconds: number, t: (key: string, options?: Record<string, unknown>) => string): string {
  return seconds < 60 ? t("settings:models.startup.remainingUnderMinute") : t("settings:models.startup.remainingMinutes", { count: Math.ceil(seconds / 60) });
}

// The byte figures stay up between files (the check of the next file is
// quick), and a wait between attempts says that it is retrying.
export function downloadStatus(
  event: ModelDownloadEvent | null,
  remainingSeconds: number | null,
  t: (key: string, options?: Record<string, unknown>) => string,
  locale: string,
): string {
  const phase = event?.phase ?? "starting";
  if (phase === "retrying") return t("settings:models.startup.phase.retrying", { attempt: event?.attempt ?? 2 });
  const transferring = phase === "downloading" || (phase === "verifying" && (event?.downloaded_bytes ?? 0) > 0);
  if (event && transferring && event.total_bytes) {
    const parts = [
      `${formatBytes(event.downloaded_bytes, locale)} / ${formatBytes(event.total_bytes, locale)}`,
      formatPercent(event.progress, locale),
    ];
    if (remainingSeconds !== null) parts.push(remainingText(remainingSeconds, t));
    return parts.join(" · ");
  }
  return t(`settings:models.startup.phase.${phase}`);
}

// Takes the place of the file picker while the default model is prepared.
export function ModelStartupPanel({ downloadEvent, error, remainingSeconds, retryDownload }: Props) {
  const { t } = useTranslation();
  const [contactOpen, setContactOpen] = useState(false);
  const locale = currentLocale();

  if (error != null) {
    return (
      <div role="status" data-testid="model-startup-panel" data-state="failed" className="flex flex-col items-center gap-3 px-6 py-12 text-center">
        <AlertTriangle aria-hidden className="h-10 w-10 text-red-600" />
        <h2 className="text-base font-semibold text-gray-900">{t("settings:models.startup.failed")}</h2>
        <p data-testid="model-startup-error" className="max-w-md text-sm text-gray-600">{errorMessage(error)}</p>
        <div className="mt-2 flex gap-3">
          <Button onClick={() => setContactOpen(true)}>{t("settings:about.contact")}</Button>
          <Button variant="primary" onClick={retryDownload}>
            {t("settings:models.startup.retry")}
          </Button>
        </div>
        <ContactDialog open={contactOpen} onClose={() => setContactOpen(false)} />
      </div>
    );
  }

  const progress = downloadEvent?.progress ?? 0;
  const status = downloadStatus(downloadEvent, remainingSeconds, t, locale);

  return (
    <div role="status" data-testid="model-startup-panel" data-state="preparing" className="flex flex-col items-center gap-3 px-6 py-12 text-center">
      <Download aria-hidden className="h-10 w-10 text-primary" />
      <h2 className="text-base font-semibold text-gray-900">{t("settings:models.startup.preparing")}</h2>
      <p className="max-w-md text-sm text-gray-600">{t("settings:models.startup.required")}</p>
      <div
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={progress}
        aria-label={t("settings:models.startup.preparing")}
        className="mt-2 h-2 w-full max-w-md overflow-hidden rounded-full bg-gray-200"
      >
        <div className="h-full rounded-full bg-primary transition-[width] duration-300" style={{ width: `${progress}%` }} />
      </div>
      <p data-testid="model-startup-status" className="text-xs tabular-nums text-gray-500">
        {status}
      </p>
    </div>
  );
}
