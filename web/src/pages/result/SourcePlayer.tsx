import { Check, Loader2, Pause, Play, RotateCcw, RotateCw } from "lucide-react";
import { forwardRef, useEffect, useImperativeHandle, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { allowSourcePlayback } from "../../features/history/commands";
import { hasScriptBridge } from "../../lib/bridge";
import { cn } from "../../lib/cn";
import { errorMessage } from "../../lib/errors";
import { logWarn } from "../../lib/log";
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

// Gives the engine's player back at once (its pipeline, threads and
// connections): a detached element keeps them until it is collected, which
// on a long-lived page may be never.
function releaseMedia(a: HTMLAudioElement) {
  a.pause();
  a.removeAttribute("src");
  a.load();
}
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
  const audio = useRef<HTMLAudioElement>(null);
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [duration, setDuration] = useState(0);
  const [position, setPosition] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [rate, setRate] = useState(1);
  const usable = url !== null && error === null;
  // A Play asked for before the player could start: it plays once it can.
  const wantsPlay = useRef(false);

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

  useEffect(() => {
    const a = audio.current;
    return () => {
      if (a) releaseMedia(a);
    };
  }, [url]);

  const play = (a: HTMLAudioElement) => {
    wantsPlay.current = true;
    a.play().catch(() => undefined);
  };
  const playIfAsked = (a: HTMLAudioElement) => {
    if (wantsPlay.current && a.paused) a.play().catch(() => undefined);
  };

  const seek = (seconds: number) => {
    const a = audio.current;
    if (!a || !usable) return;
    const target = Math.max(0, duration > 0 ? Math.min(seconds, duration) : seconds);
    a.currentTime = target;
    setPosition(target);
    onPosition(Math.round(target * 1000));
  };

  useImperativeHandle(ref, () => ({
    playFrom(ms: number) {
      const a = audio.current;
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
      {url && (
        <audio
          ref={audio}
          src={url}
          preload="metadata"
          onLoadedMetadata={(e) => setDuration(Number.isFinite(e.currentTarget.duration) ? e.currentTarget.duration : 0)}
          onCanPlay={(e) => playIfAsked(e.currentTarget)}
          onDurationChange={(e) => setDuration(Number.isFinite(e.currentTarget.duration) ? e.currentTarget.duration : 0)}
          onTimeUpdate={(e) => {
            setPosition(e.currentTarget.currentTime);
            onPosition(Math.round(e.currentTarget.currentTime * 1000));
          }}
          onPlaying={() => {
            wantsPlay.current = false;
          }}
          onPlay={() => setPlaying(true)}
          onPause={() => {
            wantsPlay.current = false;
            setPlaying(false);
          }}
          onEnded={() => setPlaying(false)}
          onError={(e) => {
            const media = e.currentTarget.error;
            // The log line carries the media error only: the address holds the playback token.
            logWarn("[history][ui] source_playback_failed", { task_id: taskId, media_error: media?.code ?? 0, detail: mediaErrorDetail(media?.message, url) });
            setPlaying(false);
            setError(media?.code === 4 ? t("history:sourceUnsupported") : t("history:sourcePlaybackFailed"));
          }}
        />
      )}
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
          const a = audio.current;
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
      <span data-testid="player-time" className={cn("min-w-0 truncate px-1 text-xs tabular-nums", error ? "text-red-600" : "text-gray-600")}>
        {error ?? (url === null && hasScriptBridge() ? <Loader2 className="h-3.5 w-3.5 animate-spin" /> : `${formatClock(position * 1000, withHours)} / ${formatClock(duration * 1000, withHours)}`)}
      </span>
      <div className="ml-auto flex items-center gap-1">
        <PlaybackSpeedMenu
          rate={rate}
          disabled={!usable}
          onRate={(r) => {
            setRate(r);
            if (audio.current) audio.current.playbackRate = r;
          }}
        />
        {trailing}
      </div>
    </div>
  );
});
