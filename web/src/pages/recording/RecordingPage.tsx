import { Loader2, Mic, Pause, Play, Square } from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { Button } from "../../components/Button";
import { openPermissionSettings } from "../../features/app/commands";
import type { LiveRecordingSegment } from "../../features/contract";
import { listHistory } from "../../features/history/commands";
import { useModelDownload } from "../../features/models/store";
import { formatRecordingClock, recordingsInHistory } from "../../features/recording/clock";
import {
  editLiveRecordingSegment,
  pauseLiveRecording,
  resumeLiveRecording,
  startLiveRecording,
} from "../../features/recording/commands";
import { EditableParagraph } from "../../features/transcript/EditableParagraph";
import { stopAndRefreshHistory, useLiveRecordingStore, type PendingAction } from "../../features/recording/store";
import { getRecordingDir } from "../../features/settings/commands";
import { confirmDialog } from "../../features/shell/dialogs";
import { toast } from "../../features/shell/stores";
import { hasScriptBridge } from "../../lib/bridge";
import { errorCodeOf, errorMessage } from "../../lib/errors";
import { focusFirst, focusLost } from "../../lib/focus";
import { trackUiEvent } from "../../lib/log";
import { t as translate } from "../../locales/i18n";
import { RecordingSourceSelect } from "./RecordingSourceSelect";
import { HiddenPageHeading } from "../../components/PageHeading";

type Permission = "microphone" | "systemAudio";

async function askPermissionSettings(kind: Permission): Promise<void> {
  trackUiEvent("recording_fail", { error_code: kind === "microphone" ? "permission_microphone" : "permission_screen" });
  const ok = await confirmDialog(translate("recording:permissionMessage"), {
    title: translate(`recording:permissionTitle_${kind}`),
    kind: "warning",
    okLabel: translate("recording:permissionOpen"),
    cancelLabel: translate("common:cancel"),
  });
  if (!ok) return;
  try {
    await openPermissionSettings(kind);
  } catch (error) {
    toast.error(errorMessage(error));
  }
}

// One action at a time, across remounts: the pending action lives in the store.
async function runAction(action: PendingAction, work: () => Promise<void>): Promise<void> {
  const store = useLiveRecordingStore.getState();
  if (store.pendingAction !== null || !hasScriptBridge()) return;
  store.setPendingAction(action);
  try {
    await work();
  } catch (error) {
    const code = errorCodeOf(error);
    if (code === "415012") await askPermissionSettings("microphone");
    else if (code === "415013") await askPermissionSettings("systemAudio");
    else toast.error(errorMessage(error));
  } finally {
    useLiveRecordingStore.getState().setPendingAction(null);
  }
}

// Shows the saved hint while the recording folder holds at most three transcripts.
function showSavedHint(): void {
  Promise.all([getRecordingDir(), listHistory()]).then(
    ([dir, history]) => {
      if (recordingsInHistory(history.map((h) => h.file_path), dir) <= 3) toast.success(translate("recording:savedHint"));
    },
    () => undefined,
  );
}

function Clock() {
  const recordedMs = useLiveRecordingStore((s) => s.session?.recordedMs ?? 0);
  return (
    // A div: as a flex item, a span's text would not reach screen readers.
    <div data-testid="recording-clock" className="text-sm tabular-nums text-gray-700">
      {formatRecordingClock(recordedMs)}
    </div>
  );
}

function LevelMeter() {
  const { t } = useTranslation();
  const level = useLiveRecordingStore((s) => s.level);
  const clamped = Math.min(1, Math.max(0, level));
  return (
    <div
      role="meter"
      aria-label={t("recording:level")}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(level * 100)}
      className="h-1.5 w-16 overflow-hidden rounded-full bg-gray-200"
    >
      <div className="h-full rounded-full bg-green-500 transition-[width] duration-100" style={{ width: `${clamped * 100}%` }} />
    </div>
  );
}

const SegmentRow = memo(function SegmentRow({
  segment,
  index,
  readOnly,
  onSave,
}: {
  segment: LiveRecordingSegment;
  index: number;
  readOnly: boolean;
  onSave(startMs: number, text: string): Promise<void>;
}) {
  const { t } = useTranslation();
  return (
    <div data-testid="live-segment" data-start-ms={segment.startMs} className="flex gap-2 py-1">
      <div className="w-14 shrink-0 select-none pt-0.5 text-xs tabular-nums text-gray-500">{formatRecordingClock(segment.startMs)}</div>
      <EditableParagraph
        groupIndex={index}
        label={t("history:paragraphAt", { time: formatRecordingClock(segment.startMs) })}
        text={segment.text}
        readOnly={readOnly}
        onSave={(text) => onSave(segment.startMs, text)}
        className="min-w-0 flex-1 px-1 text-sm leading-6 text-gray-900 focus:bg-blue-50/60 focus:ring-1 focus:ring-primary"
      />
    </div>
  );
});

const SegmentList = memo(function SegmentList({
  segments,
  readOnly,
  onSave,
}: {
  segments: LiveRecordingSegment[];
  readOnly: boolean;
  onSave(startMs: number, text: string): Promise<void>;
}) {
  return (
    <>
      {segments.map((s, i) => (
        <SegmentRow key={s.startMs} segment={s} index={i} readOnly={readOnly} onSave={onSave} />
      ))}
    </>
  );
});

export default function RecordingPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const model = useModelDownload();
  const status = useLiveRecordingStore((s) => s.session?.status ?? null);
  const segments = useLiveRecordingStore((s) => s.session?.segments ?? null);
  const pending = useLiveRecordingStore((s) => (s.session?.pendingSegments ?? 0) > 0);
  const pendingAction = useLiveRecordingStore((s) => s.pendingAction);
  const board = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const lastEdit = useRef<Promise<unknown>>(Promise.resolve());
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const shownStatus = pendingAction === "stop" ? "finishing" : status;
  const finishing = shownStatus === "finishing";
  const busy = pendingAction !== null || finishing;

  const saveSegment = useCallback(async (startMs: number, text: string) => {
    const edit = editLiveRecordingSegment(startMs, text);
    lastEdit.current = edit.catch(() => undefined);
    await edit;
    useLiveRecordingStore.getState().setSegmentText(startMs, text);
  }, []);

  // Start, pause and resume replace their button by another: the focus goes
  // with it, to Stop after a start and to the other of pause and resume.
  const actions = useRef<HTMLDivElement>(null);
  const focusNext = async (from: PendingAction, next: PendingAction, work: () => Promise<void>) => {
    const pressed = actions.current?.querySelector(`[data-action="${from}"]`) === document.activeElement;
    await work();
    if (!pressed) return;
    requestAnimationFrame(() => {
      if (focusLost()) focusFirst(actions.current?.querySelector<HTMLElement>(`[data-action="${next}"]`), actions.current?.querySelector<HTMLElement>(`[data-action="${from}"]`));
    });
  };
  const start = () =>
    focusNext("start", "stop", () =>
      runAction("start", async () => useLiveRecordingStore.getState().applySnapshot(await startLiveRecording())),
    );
  const pause = () =>
    focusNext("pause", "resume", () =>
      runAction("pause", async () => useLiveRecordingStore.getState().applySnapshot(await pauseLiveRecording())),
    );
  const resume = () =>
    focusNext("resume", "pause", () =>
      runAction("resume", async () => useLiveRecordingStore.getState().applySnapshot(await resumeLiveRecording())),
    );
  // A stop that stores nothing (no speech) leaves the page with Start in place
  // of the Stop that held the focus: Start takes it once it is enabled, the
  // session gone and the action settled (in either order of answer and event).
  const refocusStart = useRef(false);
  useEffect(() => {
    if (!refocusStart.current || status !== null || pendingAction !== null) return;
    refocusStart.current = false;
    requestAnimationFrame(() => {
      if (mounted.current && focusLost()) focusFirst(actions.current?.querySelector<HTMLElement>('[data-action="start"]'));
    });
  }, [status, pendingAction]);
  const stop = () =>
    runAction("stop", async () => {
      refocusStart.current = actions.current?.querySelector('[data-action="stop"]') === document.activeElement;
      // An edit being typed is saved first, then the recording is stored.
      const active = document.activeElement;
      if (board.current && active instanceof HTMLElement && board.current.contains(active)) active.blur();
      await new Promise((r) => setTimeout(r, 0));
      await lastEdit.current;
      const taskId = await stopAndRefreshHistory();
      if (mounted.current) navigate(`/history/${encodeURIComponent(taskId)}`);
      showSavedHint();
    });

  // Follow new text while the reader is at the bottom.
  const count = segments?.length ?? 0;
  useLayoutEffect(() => {
    const el = board.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [count, pending]);
  const recompute = () => {
    const el = board.current;
    if (!el) return;
    const focusInside = el.contains(document.activeElement);
    stick.current = !focusInside && el.scrollHeight - el.scrollTop - el.clientHeight < 24;
  };

  const spinner = <Loader2 aria-hidden className="h-4 w-4 animate-spin" />;
  return (
    <div data-testid="recording-page" className="flex h-full flex-col px-6 pb-6 pt-2">
      <HiddenPageHeading>{t("common:nav.recording")}</HiddenPageHeading>
      <div className="flex flex-wrap items-center justify-between gap-3 pb-4">
        <div className="flex items-center gap-3">
          {shownStatus && (
            <span data-testid="recording-status" className="inline-flex items-center gap-1.5 text-sm font-medium text-gray-800">
              {shownStatus === "recording" && <span className="h-2 w-2 rounded-full bg-red-600" />}
              {shownStatus === "paused" && <Pause aria-hidden className="h-3.5 w-3.5" />}
              {t(`recording:status.${shownStatus}`)}
            </span>
          )}
          <Clock />
          {shownStatus === "recording" && <LevelMeter />}
        </div>
        <div ref={actions} className="flex items-center gap-2">
          <RecordingSourceSelect disabled={pendingAction !== null || (status !== null && status !== "paused")} />
          {status === null ? (
            <Button variant="primary" data-action="start" disabled={busy || model.visible} onClick={() => void start()}>
              {pendingAction === "start" ? spinner : <Mic aria-hidden className="h-4 w-4" />}
              {t("recording:start")}
            </Button>
          ) : (
            <>
              {status === "paused" ? (
                <Button data-action="resume" disabled={busy} onClick={() => void resume()}>
                  {pendingAction === "resume" ? spinner : <Play aria-hidden className="h-4 w-4" />}
                  {t("recording:resume")}
                </Button>
              ) : (
                <Button data-action="pause" disabled={busy} onClick={() => void pause()}>
                  {pendingAction === "pause" ? spinner : <Pause aria-hidden className="h-4 w-4" />}
                  {t("recording:pause")}
                </Button>
              )}
              <Button variant="primary" data-action="stop" disabled={busy} onClick={() => void stop()}>
                {pendingAction === "stop" || finishing ? spinner : <Square aria-hidden className="h-4 w-4" />}
                {t("recording:stop")}
              </Button>
            </>
          )}
        </div>
      </div>
      <div
        ref={board}
        data-testid="recording-board"
        aria-live="polite"
        onScroll={recompute}
        onFocus={() => (stick.current = false)}
        onBlur={() => setTimeout(recompute, 0)}
        className="min-h-0 flex-1 overflow-auto rounded-xl border border-gray-200 bg-surface px-4 py-3"
      >
        {segments ? (
          <>
            <SegmentList segments={segments} readOnly={finishing} onSave={saveSegment} />
            {pending && (
              <div data-testid="live-pending" className="flex items-center gap-2 py-1 pl-16 text-sm text-gray-500">
                {spinner}
                {t("recording:recognizing")}
              </div>
            )}
          </>
        ) : (
          <div className="flex h-full flex-col items-center justify-center gap-3 text-gray-500">
            <Mic aria-hidden className="h-12 w-12" />
            <p data-testid="recording-empty" className="text-sm">
              {model.visible ? t("settings:models.startup.waitForRecording") : t("recording:empty")}
            </p>
          </div>
        )}
      </div>
    </div>
  );
}
