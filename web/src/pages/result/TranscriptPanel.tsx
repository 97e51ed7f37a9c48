import { Copy, LocateFixed, Search, X } from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { SegmentTextEdit, TranscriptionResult } from "../../features/contract";
import { renameTranscriptionSpeaker, updateTranscriptionSegmentTexts } from "../../features/history/commands";
import { toast } from "../../features/shell/stores";
import { useThemeStore } from "../../features/theme/theme";
import { EditableParagraph } from "../../features/transcript/EditableParagraph";
import { ExportMenu } from "../../features/transcript/ExportMenu";
import { exportSingle } from "../../features/transcript/exportFiles";
import { FindBar } from "../../features/transcript/FindBar";
import { diffParagraphText, groupTranscriptParagraphs, mapRangesToSegmentEdits, paragraphTextWeight, type TextRange, type TranscriptParagraph } from "../../features/transcript/paragraphs";
import { useFindReplace } from "../../features/transcript/useFindReplace";
import { hasScriptBridge, platform } from "../../lib/bridge";
import { cn } from "../../lib/cn";
import { focusFirst, focusLost } from "../../lib/focus";
import { errorMessage } from "../../lib/errors";
import { trackUiEvent } from "../../lib/log";
import type { ExportFormat } from "../../features/transcript/exportContent";
import { SourcePlayer, type SourcePlayerHandle } from "./SourcePlayer";
import { SpeakerRenamePopover } from "./SpeakerRenamePopover";
import {
  SPEAKER_PALETTE,
  buildSpeakerColors,
  copyText,
  findParagraphAtTime,
  formatClock,
  paragraphsNeedHours,
  sameSpeaker,
  speakerRunSegmentIds,
} from "./transcriptView";

interface Props {
  result: TranscriptionResult;
  onSegmentsChange(update: (segments: TranscriptionResult["segments"]) => TranscriptionResult["segments"]): void;
  onClose(): void;
}

const toolButton =
  "inline-flex h-8 w-8 items-center justify-center rounded-md text-gray-700 hover:bg-gray-200/70 disabled:cursor-not-allowed disabled:opacity-40 aria-pressed:bg-gray-200";

function marked(text: string, matches: readonly TextRange[], current: TextRange | null): ReactNode {
  if (matches.length === 0) return text;
  const parts: ReactNode[] = [];
  let at = 0;
  matches.forEach((m, i) => {
    if (m.start > at) parts.push(text.slice(at, m.start));
    const isCurrent = m === current;
    parts.push(
      <mark
        key={i}
        data-current={isCurrent || undefined}
        className={cn("rounded-sm bg-amber-100 text-inherit", isCurrent && "ring-1 ring-amber-700")}
      >
        {text.slice(m.start, m.end)}
      </mark>,
    );
    at = m.end;
  });
  if (at < text.length) parts.push(text.slice(at));
  return parts;
}

const NO_MATCHES: readonly TextRange[] = [];

interface RowProps {
  index: number;
  paragraph: TranscriptParagraph;
  continues: boolean;
  label: string;
  colour: string;
  active: boolean;
  withHours: boolean;
  matches: readonly TextRange[];
  current: TextRange | null;
  onRename(index: number, label: string, anchor: HTMLElement): void;
  onPlay(startMs: number): void;
  onSave(index: number, text: string): Promise<void>;
}

// One paragraph of the list. Rows are memoised so that a playback tick, a
// find keystroke or one edit renders only the rows whose props changed.
const ParagraphRow = memo(function ParagraphRow({ index, paragraph: p, continues, label, colour, active, withHours, matches, current, onRename, onPlay, onSave }: RowProps) {
  const { t } = useTranslation();
  const showLabel = p.speaker !== undefined && !continues;
  const save = useCallback((text: string) => onSave(index, text), [onSave, index]);
  // Left with Enter or Escape, a paragraph gives the focus to its time, the
  // control before it.
  const play = useRef<HTMLButtonElement>(null);
  const playButton = useCallback(() => play.current, []);
  return (
    <div
      data-paragraph={index}
      data-active={active || undefined}
      className={cn(
        "relative rounded-md px-2 py-1",
        index > 0 && !continues ? "mt-3" : "",
        active && "bg-blue-50 before:absolute before:bottom-0 before:left-0 before:top-0 before:w-[3px] before:rounded-full before:bg-blue-600",
      )}
    >
      <div className="mb-0.5 flex items-center gap-2">
        {showLabel && (
          <button
            type="button"
            className="min-w-0 truncate text-sm font-medium"
            style={{ color: colour }}
            title={label}
            aria-label={t("history:renameSpeakerLabel", { name: label })}
            onClick={(e) => onRename(index, label, e.currentTarget)}
          >
            {label}
          </button>
        )}
        <button
          ref={play}
          type="button"
          className="font-mono text-xs text-gray-500 hover:text-blue-600"
          title={t("history:playFromHere")}
          aria-label={`${t("history:playFromHere")} ${formatClock(p.start_ms, withHours)}`}
          onClick={() => onPlay(p.start_ms)}
        >
          {formatClock(p.start_ms, withHours)}
        </button>
      </div>
      <EditableParagraph
        groupIndex={index}
        label={
          p.speaker !== undefined
            ? t("history:paragraphBySpeaker", { speaker: label, time: formatClock(p.start_ms, withHours) })
            : t("history:paragraphAt", { time: formatClock(p.start_ms, withHours) })
        }
        text={p.text}
        onSave={save}
        leaveTo={playButton}
        className="text-[15px] leading-7 text-gray-900"
      >
        {marked(p.text, matches, current)}
      </EditableParagraph>
    </div>
  );
});

// Long transcripts are drawn in blocks of paragraphs: blocks near the visible
// part of the list are in the document, the others are one spacer of their
// measured (or, before they were ever shown, estimated) height. The block of
// the current match, of the paragraph playing and of the paragraph last
// focused is always drawn, so scrolling to them and editing keep working.
const BLOCK = 50;
const WINDOWED_FROM = 4 * BLOCK;

function estimatedBlockHeight(paragraphs: readonly TranscriptParagraph[], block: number, width: number): number {
  let height = 0;
  const end = Math.min(paragraphs.length, (block + 1) * BLOCK);
  for (let i = block * BLOCK; i < end; i++) {
    // A 15 px line holds about width / 15 weight units (Latin letters weigh 0.5).
    const lines = Math.max(1, Math.ceil((paragraphTextWeight(paragraphs[i].text) * 15) / Math.max(width, 150)));
    height += 24 + 28 * lines + 8 + (i > 0 && !sameSpeaker(paragraphs[i - 1], paragraphs[i]) ? 12 : 0);
  }
  return height;
}

function useBlockWindow(paragraphs: readonly TranscriptParagraph[], list: React.RefObject<HTMLDivElement>, pinned: ReadonlyArray<number | null>) {
  const windowed = paragraphs.length >= WINDOWED_FROM;
  const blocks = Math.ceil(paragraphs.length / BLOCK);
  const heights = useRef<Array<number | undefined>>([]);
  // The first block alone fills the view: drawn first, the rest follows the scroll.
  const [range, setRange] = useState<[number, number]>([0, 0]);
  // Estimates are made once per transcript and width: the scroll handler asks
  // for every block's height on each frame.
  const estimates = useRef<{ paragraphs: readonly TranscriptParagraph[]; width: number; heights: number[] } | null>(null);

  const heightOf = useCallback(
    (b: number) => {
      const measured = heights.current[b];
      if (measured !== undefined) return measured;
      const width = (list.current?.clientWidth ?? 800) - 56;
      let cache = estimates.current;
      if (!cache || cache.paragraphs !== paragraphs || cache.width !== width) cache = estimates.current = { paragraphs, width, heights: [] };
      return (cache.heights[b] ??= estimatedBlockHeight(paragraphs, b, width));
    },
    [paragraphs, list],
  );

  const update = useCallback(() => {
    const el = list.current;
    if (!el || !windowed) return;
    const top = el.scrollTop - el.clientHeight;
    const bottom = el.scrollTop + 2 * el.clientHeight;
    let y = 20;
    let first = -1;
    let last = blocks - 1;
    for (let b = 0; b < blocks; b++) {
      const h = heightOf(b);
      if (first < 0 && y + h >= top) first = b;
      if (y > bottom) {
        last = Math.max(b - 1, first);
        break;
      }
      y += h;
    }
    if (first < 0) first = blocks - 1;
    setRange((r) => (r[0] === first && r[1] === last ? r : [first, last]));
  }, [list, windowed, blocks, heightOf]);

  useEffect(() => {
    const el = list.current;
    if (!el || !windowed) return;
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        update();
      });
    };
    el.addEventListener("scroll", onScroll, { passive: true });
    window.addEventListener("resize", onScroll);
    update();
    return () => {
      cancelAnimationFrame(frame);
      el.removeEventListener("scroll", onScroll);
      window.removeEventListener("resize", onScroll);
    };
  }, [list, windowed, update]);

  // Drawn blocks are measured after each render for the spacers.
  useLayoutEffect(() => {
    if (!windowed || !list.current) return;
    for (const el of list.current.querySelectorAll<HTMLElement>("[data-block]")) heights.current[Number(el.dataset.block)] = el.offsetHeight;
  });

  const shown = (b: number) => !windowed || (b >= range[0] && b <= range[1]) || pinned.some((i) => i !== null && Math.floor(i / BLOCK) === b);
  return { windowed, blocks, shown, heightOf };
}

export function TranscriptPanel({ result, onSegmentsChange, onClose }: Props) {
  const { t } = useTranslation();
  const bridge = hasScriptBridge();
  const dark = useThemeStore((s) => s.resolvedTheme === "dark");
  const taskId = result.task_id;
  const segments = result.segments;
  const paragraphs = useMemo(() => groupTranscriptParagraphs(segments), [segments]);
  const labelOf = useCallback(
    (speaker: number | null | undefined, name: string | null | undefined) => name ?? t("history:speakerNumber", { number: speaker }),
    [t],
  );
  const colors = useMemo(() => buildSpeakerColors(segments, labelOf), [segments, labelOf]);
  const withHours = paragraphsNeedHours(paragraphs);

  const [positionMs, setPositionMs] = useState<number | undefined>(undefined);
  const [follow, setFollow] = useState(true);
  const [renaming, setRenaming] = useState<{ ids: string[]; label: string; anchor: HTMLElement } | null>(null);
  const [exporting, setExporting] = useState(false);
  const exportingRef = useRef(false);
  const player = useRef<SourcePlayerHandle>(null);
  const list = useRef<HTMLDivElement>(null);
  // A record just opened: the focus starts at its title, not at the top of
  // the window (the control that opened it is gone with its page).
  const title = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (focusLost()) focusFirst(title.current);
  }, []);

  const save = useCallback(
    async (edits: SegmentTextEdit[]) => {
      if (edits.length === 0) return;
      await updateTranscriptionSegmentTexts(taskId, edits);
      const byId = new Map(edits.map((e) => [e.id, e.text]));
      onSegmentsChange((list) => list.map((s) => (byId.has(s.id) ? { ...s, text: byId.get(s.id)! } : s)));
    },
    [taskId, onSegmentsChange],
  );

  const findAll = useFindReplace(segments, paragraphs, save);
  // The bar closed from inside gives the focus back to its toggle.
  const findToggle = useRef<HTMLButtonElement>(null);
  const closeFind = findAll.close;
  const find = useMemo(
    () => ({
      ...findAll,
      close() {
        if (findToggle.current && document.querySelector('[data-testid="find-bar"]')?.contains(document.activeElement)) findToggle.current.focus();
        closeFind();
      },
    }),
    [findAll, closeFind],
  );
  const active = findParagraphAtTime(paragraphs, positionMs);
  const empty = paragraphs.length === 0;

  const matchesByGroup = useMemo(() => {
    const map = new Map<number, TextRange[]>();
    for (const m of find.matches) {
      const l = map.get(m.groupIndex);
      if (l) l.push(m);
      else map.set(m.groupIndex, [m]);
    }
    return map;
  }, [find.matches]);
  const currentMatch = find.current === null ? null : find.matches[find.current];
  const [focused, setFocused] = useState<number | null>(null);
  const view = useBlockWindow(paragraphs, list, [currentMatch?.groupIndex ?? null, active, focused]);

  // Ctrl+F / Cmd+F anywhere in the window while the panel is shown.
  const openFind = find.open;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "f") {
        e.preventDefault();
        if (!empty) openFind();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [openFind, empty]);

  // The current match in the middle of the list, without animation.
  useEffect(() => {
    if (!currentMatch) return;
    list.current?.querySelector("mark[data-current]")?.scrollIntoView({ block: "center", behavior: "auto" });
  }, [currentMatch, find.matches]);

  // Following playback: the active paragraph is brought into view when it
  // leaves the visible part of the list.
  useEffect(() => {
    if (!follow || active === null || !list.current) return;
    const el = list.current.querySelector<HTMLElement>(`[data-paragraph="${active}"]`);
    if (!el) return;
    const box = list.current.getBoundingClientRect();
    const r = el.getBoundingClientRect();
    if (r.top < box.top || r.bottom > box.bottom) el.scrollIntoView({ block: "center", behavior: "smooth" });
  }, [active, follow]);

  // Row handlers keep one identity for the panel's life and read the latest
  // transcript when called, so that memoised rows need not render again.
  const latest = useRef({ paragraphs, segments, save });
  latest.current = { paragraphs, segments, save };
  const onParagraphSave = useCallback(async (index: number, newText: string) => {
    const { paragraphs, segments, save } = latest.current;
    const p = paragraphs[index];
    const diff = diffParagraphText(p.text, newText);
    if (!diff) return;
    await save(mapRangesToSegmentEdits(segments, paragraphs, [{ groupIndex: index, start: diff.start, end: diff.end }], diff.replacement));
  }, []);
  const onRowRename = useCallback((index: number, label: string, anchor: HTMLElement) => {
    setFollow(false);
    setRenaming({ ids: speakerRunSegmentIds(latest.current.paragraphs, index), label, anchor });
  }, []);
  const onRowPlay = useCallback((startMs: number) => {
    setFollow(true);
    player.current?.playFrom(startMs);
  }, []);

  const copy = async () => {
    try {
      await platform.writeClipboardText(copyText(paragraphs, labelOf));
      trackUiEvent("result_copy", {});
      toast.success(t("history:copied"));
    } catch {
      toast.error(t("history:copyFailed"));
    }
  };

  const runExport = async (format: ExportFormat) => {
    if (exportingRef.current) return;
    exportingRef.current = true;
    setExporting(true);
    try {
      await exportSingle(result.file_name, segments, format);
    } finally {
      exportingRef.current = false;
      setExporting(false);
    }
  };

  const renameSpeaker = async (name: string, applyToAll: boolean) => {
    if (!renaming) return;
    try {
      const changed = await renameTranscriptionSpeaker(taskId, renaming.ids, name, applyToAll);
      const set = new Set(changed);
      // The focus goes back to the label before the popover goes, and to
      // the label as drawn with the new name.
      labelToFocus.current = { index: renaming.anchor.closest("[data-paragraph]")?.getAttribute("data-paragraph") ?? null, from: renaming.anchor };
      renaming.anchor.focus();
      onSegmentsChange((list) => list.map((s) => (set.has(s.id) ? { ...s, speaker_name: name } : s)));
      setRenaming(null);
    } catch (error) {
      toast.error(errorMessage(error));
    }
  };

  const closeRename = useCallback(() => setRenaming(null), []);
  const labelToFocus = useRef<{ index: string | null; from: HTMLElement } | null>(null);
  useLayoutEffect(() => {
    const pending = labelToFocus.current;
    if (!pending || renaming) return;
    labelToFocus.current = null;
    const label = list.current?.querySelector<HTMLElement>(`[data-paragraph="${pending.index}"] button`);
    if (label !== pending.from && (focusLost() || document.activeElement === pending.from)) focusFirst(label);
  });

  const row = (i: number) => {
    const p = paragraphs[i];
    const continues = i > 0 && sameSpeaker(paragraphs[i - 1], p);
    const label = p.speaker !== undefined ? labelOf(p.speaker, p.speaker_name) : "";
    const colour = SPEAKER_PALETTE[colors.get(label) ?? 0];
    return (
      <ParagraphRow
        key={p.sourceSegmentIds[0]}
        index={i}
        paragraph={p}
        continues={continues}
        label={label}
        colour={`rgb(${dark ? colour.dark : colour.light})`}
        active={i === active}
        withHours={withHours}
        matches={matchesByGroup.get(i) ?? NO_MATCHES}
        current={currentMatch && currentMatch.groupIndex === i ? currentMatch : null}
        onRename={onRowRename}
        onPlay={onRowPlay}
        onSave={onParagraphSave}
      />
    );
  };

  return (
    <section
      aria-label={t("history:originalTranscript")}
      // No clipping of the rounded box: a scroller inside a rounded clip is
      // repainted whole on every scrolled frame; the header rounds its own top.
      className="flex min-h-0 min-w-0 flex-1 flex-col rounded-xl border border-gray-200 bg-surface"
    >
      <header className="flex min-h-[40px] shrink-0 items-center gap-2 rounded-t-[11px] border-b border-gray-200 bg-gray-50 px-3">
        <h1 ref={title} className="min-w-0 flex-1 truncate text-sm font-medium text-gray-900 outline-none" title={result.file_name}>
          {result.file_name}
        </h1>
        <button ref={findToggle} type="button" className={toolButton} title={t("history:withShortcut", { label: t("history:find"), keys: "Ctrl+F" })} aria-label={t("history:find")} aria-pressed={find.isOpen} disabled={empty} onClick={() => (find.isOpen ? find.close() : find.open())}>
          <Search className="h-4 w-4" />
        </button>
        <button type="button" className={toolButton} title={t("history:copy")} aria-label={t("history:copy")} disabled={empty || !bridge} onClick={() => void copy()}>
          <Copy className="h-4 w-4" />
        </button>
        <ExportMenu iconOnly disabled={empty || !bridge} status={exporting ? "exporting" : "idle"} onSelect={(f) => void runExport(f)} />
        <button type="button" className={toolButton} title={t("history:close")} aria-label={t("history:close")} onClick={onClose}>
          <X className="h-4 w-4" />
        </button>
      </header>
      <SourcePlayer
        ref={player}
        taskId={taskId}
        filePath={result.file_path}
        onPosition={setPositionMs}
        trailing={
          !follow && active !== null ? (
            <button type="button" className={toolButton} title={t("history:followPlayback")} aria-label={t("history:followPlayback")} onClick={() => setFollow(true)}>
              <LocateFixed className="h-4 w-4" />
            </button>
          ) : null
        }
      />
      <div
        className="relative min-h-0 flex-1"
        onFocus={(e) => {
          setFollow(false);
          const row = (e.target as HTMLElement).closest?.("[data-paragraph]");
          if (row) setFocused(Number(row.getAttribute("data-paragraph")));
        }}
      >
        <FindBar find={find} className="absolute right-4 top-4 z-20 w-[360px] max-w-[calc(100%-32px)]" />
        <div
          ref={list}
          data-testid="paragraph-list"
          // Room under the last line for the floating AI button (40 px up, 48 px tall).
          className="h-full overflow-y-auto px-5 pb-28 pt-5"
          onWheel={() => setFollow(false)}
          onTouchMove={() => setFollow(false)}
          onPointerDown={(e) => {
            if (e.target === e.currentTarget) setFollow(false);
          }}
        >
          {empty && <p className="text-sm text-gray-500">{t("history:noContent")}</p>}
          {view.windowed
            ? Array.from({ length: view.blocks }, (_, b) =>
                view.shown(b) ? (
                  <div key={`block-${b}`} data-block={b}>
                    {paragraphs.slice(b * BLOCK, (b + 1) * BLOCK).map((_p, k) => row(b * BLOCK + k))}
                  </div>
                ) : (
                  <div key={`spacer-${b}`} aria-hidden="true" style={{ height: view.heightOf(b) }} />
                ),
              )
            : paragraphs.map((_p, i) => row(i))}
        </div>
      </div>
      {renaming && <SpeakerRenamePopover anchor={renaming.anchor} label={renaming.label} onSubmit={renameSpeaker} onClose={closeRename} />}
    </section>
  );
}
