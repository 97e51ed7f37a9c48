import { AlertCircle, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { useLocation, useNavigate, useParams } from "react-router-dom";
import { Button } from "../../components/Button";
import { AiSection } from "../../features/ai/AiSection";
import { speakerColorClasses } from "../../features/ai/markdown/speakerLabels";
import type { TranscriptionResult } from "../../features/contract";
import { getTranscriptionResult } from "../../features/history/commands";
import { hasScriptBridge } from "../../lib/bridge";
import { errorMessage } from "../../lib/errors";
import { ModelHintBanner } from "./ModelHintBanner";
import { TranscriptPanel } from "./TranscriptPanel";
import { backTarget, buildSpeakerColors } from "./transcriptView";

// One stored transcript: read, play, correct, find, copy and export it, and
// organise it with AI beside the transcript.
// Every change is stored at once; the page patches its copy after success.
function ResultView({ taskId }: { taskId: string }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const location = useLocation();
  const bridge = hasScriptBridge();
  const [result, setResult] = useState<TranscriptionResult | null>(null);
  const [loading, setLoading] = useState(bridge);
  const [error, setError] = useState<string | null>(null);
  const [reload, setReload] = useState(0);
  const [hintSettled, setHintSettled] = useState(false);
  const back = backTarget((location.state as { from?: unknown } | null)?.from);
  const close = () => navigate(back);

  useEffect(() => {
    if (!bridge) return;
    let cancelled = false;
    setResult(null);
    setError(null);
    setLoading(true);
    getTranscriptionResult(taskId).then(
      (r) => {
        if (cancelled) return;
        setResult(r);
        setLoading(false);
      },
      (e) => {
        if (cancelled) return;
        setError(errorMessage(e));
        setLoading(false);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [taskId, reload, bridge]);

  const onSegmentsChange = useCallback(
    (update: (s: TranscriptionResult["segments"]) => TranscriptionResult["segments"]) =>
      setResult((r) => (r ? { ...r, segments: update(r.segments) } : r)),
    [],
  );

  // The AI text colours a speaker's label like the transcript view does.
  const segments = result?.segments;
  const speakerColors = useMemo(
    () =>
      speakerColorClasses(
        buildSpeakerColors(segments ?? [], (speaker, name) => name ?? t("history:speakerNumber", { number: speaker })),
      ),
    [segments, t],
  );

  if (!result) {
    return (
      <div className="px-6 pb-6 pt-3">
        <div className="flex h-10 items-center justify-between">
          <h1 className="text-base font-semibold text-gray-900">{t("history:result")}</h1>
          <button type="button" title={t("history:close")} aria-label={t("history:close")} className="rounded-md p-1.5 text-gray-600 hover:bg-gray-100" onClick={close}>
            <X className="h-4 w-4" />
          </button>
        </div>
        {!bridge ? (
          <p className="mt-4 text-sm text-gray-500">{t("history:previewUnavailable")}</p>
        ) : loading ? (
          <p className="mt-4 text-sm text-gray-500">{t("history:loadingResult")}</p>
        ) : (
          error !== null && (
            <div role="alert" className="mt-4 flex items-center gap-3 rounded-lg border border-red-200 bg-red-50 px-3 py-2 text-sm text-red-700">
              <AlertCircle className="h-4 w-4 shrink-0" />
              <div className="min-w-0 flex-1">{error}</div>
              <Button size="sm" onClick={() => setReload((n) => n + 1)}>
                {t("history:retry")}
              </Button>
            </div>
          )
        )}
      </div>
    );
  }

  return (
    <div className="flex h-full min-h-0 flex-col px-6 pb-6 pt-3">
      <ModelHintBanner onSettled={() => setHintSettled(true)} />
      {/* Drawn once the banner above it is settled, where it then stays. */}
      {hintSettled && (
        <AiSection taskId={taskId} speakerLabel={t("history:speaker")} fileName={result.file_name} speakerColors={speakerColors}>
          <TranscriptPanel result={result} onSegmentsChange={onSegmentsChange} onClose={close} />
        </AiSection>
      )}
    </div>
  );
}

export default function ResultDetail() {
  const { taskId = "" } = useParams();
  // Rebuilt for every task id.
  return <ResultView key={taskId} taskId={taskId} />;
}
