import { Check, Loader2, Pause, Play, RotateCcw, RotateCw } from "lucide-react";
import { forwardRef, useEffect, useImperativeHandle, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { allowSourcePlayback } from "../../features/history/commands";
import { hasScriptBridge } from "../../lib/bridge";
import { cn } from "../../lib/cn";
import { errorMessage } from "../../lib/errors";
import { logWarn } from "../../lib/log";
import { claimSourceMedia, type MediaClaim } from "./sourceMedia";
import { formatClock, mediaErrorDetail } from "./transcriptView";
import { useSpacePlayPause } from "./useSpacePlayPause";

export interface SourcePlayerHandle {
  playFrom(ms: number): void;
}

interface Props {
  taskId: string;
  filePath: string;
  onPosition(ms: number): void;
  trailing?: ReactNode;
}

const RATES = [0.5, 0.75, 1, 1.25, 1.5, 2];

const controlClass =
  "inline-flex h-8 w-8 shrink-0 items-center justify-center rounded-md text-gray-700 hover:bg-gray-200/70 disabled:cursor-not-allowed disabled:opacity-40";

function PlaybackSpeedMenu({ rate, disabled, onRate }: { rate: number; disabled: boolean; onRate(rate: number): void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);
  return (
    <div
      ref={root}
      className="relative"
      onMouseEnter={() => !disabled && setOpen(true)}
      onMouseLeave={() => setOpen(false)}
      onBlur={(e) => !root.current?.contains(e.relatedTarget as Node | null) && setOpen(false)}
      onKeyDown={(e) => {
        if (e.key === "Escape" && open) {
          e.stopPropagation();
          setOpen(false);
          button.current?.focus();
        }
      }}
    >
      <button
        ref={button}
        type="button"
        disabled={disabled}
        title={t("history:playbackSpeed")}
        aria-label={`${t("history:playbackSpeed")} ${rate}×`}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="h-8 rounded-md px-2 text-xs tabular-nums text-gray-700 hover:bg-gray-200/70 disabled:cursor-not-allowed disabled:opacity-40"
      >
        {rate}×
      </button>
      {open && (
        <div role="menu" className="absolute bottom-full right-0 z-30 min-w-[88px] rounded-lg border border-gray-200 bg-overlay py-1 shadow-lg">
          {RATES.map((r) => (
            <button
              key={r}
              type="button"
              role="menuitemradio"
              aria-checked={r === rate}
              onClick={() => {
                onRate(r);
                setOpen(false);
                button.current?.focus();
              }}
              className="flex w-full items-center justify-between gap-2 px-3 py-1 text-left text-xs tabular-nums text-gray-800 hover:bg-gray-100 focus:bg-gray-100 focus:outline-none"
            >
              {r}×{r === rate && <Check className="h-3.5 w-3.5" />}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

// The source file's audio over the loopback playback server. Until its
// address arrives, and after any error, every control is disabled; the
// transcript stays usable either way.
export const SourcePlayer = forwardRef<SourcePlayerHandle, Props>(function SourcePlayer({ taskId, filePath, onPosition, trailing }, ref) {
  const { t } = useTranslation();
  // Where the shared media element sits while this player holds it.
  const host = useRef<HTMLSpanElement>(null);
  const claim = useRef<MediaClaim | null>(null);
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [duration, setDuration] = useState(0);
  const [position, setPosition] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [rate, setRate] = useState(1);
  const usable = url !== null && error === null;
  // A Play asked for before the player could start: it plays once it can.
  const wantsPlay = useRef(false);
  // The element's listeners outlive a render: they read these through here.
  const latest = useRef({ taskId, onPosition, t, rate });
  latest.current = { taskId, onPosition, t, rate };

  useEffect(() => {
    setUrl(null);
    setError(null);
    setDuration(0);
    setPosition(0);
    setPlaying(false);
    wantsPlay.current = false;
    if (!hasScriptBridge()) return;
    let cancelled = false;
    allowSourcePlayback(taskId).then(
      (address) => !cancelled && setUrl(address),
      (e) => !cancelled && setError(errorMessage(e)),
    );
    return () => {
      cancelled = true;
    };
  }, [taskId, filePath]);

  // The shared element is this player's while it shows a source; leaving
  // the page or changing the record stops it and drops the source, so the
  // engine gives the pipeline back at once.
  useEffect(() => {
    const place = host.current;
    if (url === null || !place) return;
    const held = claimSourceMedia(place);
    const a = held.element;
    const durationOf = () => (Number.isFinite(a.duration) ? a.duration : 0);
    const handlers: [keyof HTMLMediaElementEventMap, () => void][] = [
      ["loadedmetadata", () => setDuration(durationOf())],
      ["durationchange", () => setDuration(durationOf())],
      ["canplay", () => playIfAsked(a)],
      [
        "timeupdate",
        () => {
          setPosition(a.currentTime);
          latest.current.onPosition(Math.round(a.currentTime * 1000));
        },
      ],
      ["playing", () => (wantsPlay.current = false)],
      ["play", () => setPlaying(true)],
      [
        "pause",
        () => {
          wantsPlay.current = false;
          setPlaying(false);
        },
      ],
      ["ended", () => setPlaying(false)],
      [
        "error",
        () => {
          // Only an error of this player's own source counts.
          if (a.getAttribute("src") !== url) return;
          const media = a.error;
          const { taskId: task, t: tr } = latest.current;
          // The log line carries the media error only: the address holds the playback token.
          logWarn("[history][ui] source_playback_failed", { task_id: task, media_error: media?.code ?? 0, detail: mediaErrorDetail(media?.message, url) });
          setPlaying(false);
          setError(media?.code === 4 ? tr("history:sourceUnsupported") : tr("history:sourcePlaybackFailed"));
        },
      ],
    ];
    const listeners = handlers.map(([type, run]) => [type, () => held.held() && run()] as const);
    for (const [type, listener] of listeners) a.addEventListener(type, listener);
    a.src = url;
    // Loading a source resets the speed to the default: both are this player's.
    a.defaultPlaybackRate = latest.current.rate;
    a.playbackRate = latest.current.rate;
    claim.current = held;
    return () => {
      for (const [type, listener] of listeners) a.removeEventListener(type, listener);
      if (claim.current === held) claim.current = null;
      held.release();
    };
  }, [url]);

  // The element while this player holds it.
  const element = () => (claim.current?.held() ? claim.current.element : null);

  const play = (a: HTMLAudioElement) => {
    wantsPlay.current = true;
    a.play().catch(() => undefined);
  };
  const playIfAsked = (a: HTMLAudioElement) => {
    if (wantsPlay.current && a.paused) a.play().catch(() => undefined);
  };

  const seek = (seconds: number) => {
    const a = element();
    if (!a || !usable) return;
    const target = Math.max(0, duration > 0 ? Math.min(seconds, duration) : seconds);
    a.currentTime = target;
    setPosition(target);
    onPosition(Math.round(target * 1000));
  };

  useImperativeHandle(ref, () => ({
    playFrom(ms: number) {
      const a = element();
      if (!a || !usable) return;
      a.currentTime = ms / 1000;
      play(a);
    },
  }));

  const playButton = useRef<HTMLButtonElement>(null);
  useSpacePlayPause(playButton);

  const withHours = duration >= 3600;
  return (
    <div className="flex h-10 shrink-0 items-center gap-1 border-b border-gray-200 px-2" data-testid="source-player">
      <span ref={host} hidden />
      <button type="button" className={controlClass} disabled={!usable} title={t("history:skipBackward")} aria-label={t("history:skipBackward")} onClick={() => seek(position - 10)}>
        <RotateCcw className="h-4 w-4" />
      </button>
      <button
        ref={playButton}
        type="button"
        className={controlClass}
        disabled={!usable}
        title={t("history:withShortcut", { label: playing ? t("history:pause") : t("history:play"), keys: t("history:spaceKey") })}
        aria-label={playing ? t("history:pause") : t("history:play")}
        onClick={() => {
          const a = element();
          if (!a) return;
          if (a.paused) play(a);
          else a.pause();
        }}
      >
        {playing ? <Pause className="h-4 w-4" /> : <Play className="h-4 w-4" />}
      </button>
      <button type="button" className={controlClass} disabled={!usable} title={t("history:skipForward")} aria-label={t("history:skipForward")} onClick={() => seek(position + 10)}>
        <RotateCw className="h-4 w-4" />
      </button>
      <div data-testid="player-time" className={cn("min-w-0 truncate px-1 text-xs tabular-nums", error ? "text-red-600" : "text-gray-600")}>
        {error ?? (url === null && hasScriptBridge() ? <Loader2 className="h-3.5 w-3.5 animate-spin" /> : `${formatClock(position * 1000, withHours)} / ${formatClock(duration * 1000, withHours)}`)}
      </div>
      <div className="ml-auto flex items-center gap-1">
        <PlaybackSpeedMenu
          rate={rate}
          disabled={!usable}
          onRate={(r) => {
            setRate(r);
            const a = element();
            if (a) {
              a.defaultPlaybackRate = r;
              a.playbackRate = r;
            }
          }}
        />
        {trailing}
      </div>
    </div>
  );
});
