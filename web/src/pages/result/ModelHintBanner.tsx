import { X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { listHistory } from "../../features/history/commands";
import { checkDefaultModel, getModelState } from "../../features/models/commands";
import { hasScriptBridge } from "../../lib/bridge";

const RECOMMENDED_MODEL = "qwen3-asr-0.6b-q6-k";

// Suggests the larger model to new users of the small default one. Shown only
// when that model can actually be downloaded on this build; failures hide it.
// `onSettled` once it is known whether it shows: it sits above the page, and
// a banner arriving later would push the page down under a click.
export function ModelHintBanner({ onSettled }: { onSettled?: () => void }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [shown, setShown] = useState(false);
  const settled = useRef(onSettled);
  settled.current = onSettled;
  useEffect(() => {
    if (!hasScriptBridge()) return void settled.current?.();
    let cancelled = false;
    Promise.all([checkDefaultModel(), listHistory(), getModelState()]).then(
      ([check, history, state]) => {
        if (cancelled) return;
        const available = state.models.some((m) => m.id === RECOMMENDED_MODEL && m.download_available);
        setShown(check.default_asr_model_id === "sensevoice-small" && history.length <= 3 && available);
        settled.current?.();
      },
      () => !cancelled && settled.current?.(),
    );
    return () => {
      cancelled = true;
    };
  }, []);
  if (!shown) return null;
  return (
    <div className="mb-3 flex items-center gap-3 rounded-lg border border-blue-200 bg-blue-50 px-3 py-2 text-sm text-blue-900">
      <div className="min-w-0 flex-1">{t("history:modelHint")}</div>
      <button type="button" className="shrink-0 font-medium text-blue-600 hover:underline" onClick={() => navigate("/settings/models")}>
        {t("history:modelHintAction")}
      </button>
      <button type="button" title={t("history:close")} aria-label={t("history:close")} className="shrink-0 rounded p-1 hover:bg-blue-100" onClick={() => setShown(false)}>
        <X className="h-4 w-4" />
      </button>
    </div>
  );
}
