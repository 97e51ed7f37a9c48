import { AlertTriangle } from "lucide-react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { useModelDownload } from "../../features/models/store";
import { useLayoutStore } from "../../features/shell/stores";
import { errorMessage } from "../../lib/errors";
import { currentLocale } from "../../locales/i18n";
import { formatPercent } from "../../locales/format";

const RING_RADIUS = 7;
export const RING_CIRCUMFERENCE = 2 * Math.PI * RING_RADIUS;

// The dash offset that draws `progress` percent of the ring from the top.
export function ringDashOffset(progress: number): number {
  return RING_CIRCUMFERENCE * (1 - progress / 100);
}

// The sidebar's entry of the default-model watch, while it has something to show.
export function ModelDownloadIndicator() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const expanded = useLayoutStore((s) => s.isSidebarExpanded);
  const { visible, error, downloadEvent, retryDownload } = useModelDownload();
  if (!visible) return null;

  const failed = error != null;
  const progress = downloadEvent?.progress ?? 0;
  const label = failed ? t("settings:models.startup.sidebarFailed") : t("settings:models.startup.sidebar");
  const percent = formatPercent(progress, currentLocale());
  const onClick = () => (failed ? void retryDownload() : navigate("/"));

  return (
    <button
      type="button"
      data-testid="model-download-indicator"
      data-state={failed ? "failed" : "preparing"}
      onClick={onClick}
      aria-label={failed ? label : `${label} ${percent}`}
      title={expanded ? (failed ? errorMessage(error) : undefined) : failed ? label : `${label} ${percent}`}
      className="mx-2 flex min-h-9 items-center gap-2 rounded-lg px-2.5 py-1.5 text-left text-xs text-gray-700 hover:bg-gray-200/70"
    >
      {failed ? (
        <>
          <AlertTriangle aria-hidden className="h-[18px] w-[18px] shrink-0 text-red-600" />
          {/* A status note beside the icon: two lines at most in the expanded sidebar. */}
          {expanded && (
            <span data-max-lines="2" className="min-w-0 flex-1 text-red-700">
              {label}
            </span>
          )}
        </>
      ) : expanded ? (
        <span className="flex min-w-0 flex-1 flex-col gap-1">
          <span className="flex justify-between gap-2">
            <span className="truncate">{label}</span>
            <span className="tabular-nums">{percent}</span>
          </span>
          <span className="h-1 w-full overflow-hidden rounded-full bg-gray-200">
            <span className="block h-full rounded-full bg-primary transition-[width] duration-300" style={{ width: `${progress}%` }} />
          </span>
        </span>
      ) : (
        <svg data-testid="model-download-ring" width="18" height="18" viewBox="0 0 18 18" aria-hidden>
          <circle cx="9" cy="9" r={RING_RADIUS} fill="none" strokeWidth="1.5" className="stroke-gray-300" />
          <circle
            cx="9"
            cy="9"
            r={RING_RADIUS}
            fill="none"
            strokeWidth="1.5"
            className="stroke-primary"
            strokeDasharray={RING_CIRCUMFERENCE}
            strokeDashoffset={ringDashOffset(progress)}
            transform="rotate(-90 9 9)"
          />
        </svg>
      )}
    </button>
  );
}
