import { useCallback, useMemo, useRef, useState } from "react";
import type { SegmentTextEdit } from "../contract";
import { hasScriptBridge } from "../../lib/bridge";
import { errorMessage } from "../../lib/errors";
import { t } from "../../locales/i18n";
import { toast } from "../shell/stores";
import { currentMatchIndex, firstMatchFromSelection, indexAfterReplace, selectionOffsetInParagraph } from "./findReplace";
import { findMatches, mapRangesToSegmentEdits, type ParagraphSegment, type TextRange, type TranscriptParagraph } from "./paragraphs";

export interface FindReplace {
  isOpen: boolean;
  query: string;
  replacement: string;
  replaceOpen: boolean;
  matches: TextRange[];
  current: number | null;
  canReplace: boolean;
  inputRef: React.RefObject<HTMLInputElement>;
  open(): void;
  close(): void;
  setQuery(query: string): void;
  setReplacement(text: string): void;
  toggleReplace(): void;
  next(): void;
  previous(): void;
  replace(): Promise<void>;
  replaceAll(): Promise<void>;
}

export function useFindReplace(
  segments: readonly ParagraphSegment[],
  paragraphs: readonly TranscriptParagraph[],
  save: (edits: SegmentTextEdit[]) => Promise<void>,
): FindReplace {
  const [isOpen, setOpen] = useState(false);
  const [query, setQueryState] = useState("");
  const [replacement, setReplacement] = useState("");
  const [replaceOpen, setReplaceOpen] = useState(false);
  const [stored, setStored] = useState(0);
  const [inFlight, setInFlight] = useState(false);
  const inFlightRef = useRef(false);
  const inputRef = useRef<HTMLInputElement>(null);

  const matches = useMemo(() => (isOpen ? findMatches(paragraphs, query) : []), [isOpen, paragraphs, query]);
  const current = currentMatchIndex(stored, matches.length);
  const canReplace = current !== null && !inFlight && hasScriptBridge();

  const setQuery = useCallback((next: string) => {
    setQueryState(next);
    setStored(0);
  }, []);

  const open = useCallback(() => {
    const selection = typeof window !== "undefined" ? window.getSelection() : null;
    const text = selection?.toString().trim() ?? "";
    if (text !== "" && !/[\r\n]/.test(text)) {
      setQueryState(text);
      setStored(firstMatchFromSelection(findMatches(paragraphs, text), selectionOffsetInParagraph(selection)));
    }
    setOpen(true);
    requestAnimationFrame(() => {
      inputRef.current?.focus();
      inputRef.current?.select();
    });
  }, [paragraphs]);

  const run = async (ranges: TextRange[], after: () => void) => {
    if (inFlightRef.current || ranges.length === 0 || !hasScriptBridge()) return;
    inFlightRef.current = true;
    setInFlight(true);
    try {
      await save(mapRangesToSegmentEdits(segments, paragraphs, ranges, replacement));
      after();
    } catch (error) {
      toast.error(errorMessage(error));
    } finally {
      inFlightRef.current = false;
      setInFlight(false);
    }
  };

  const replace = async () => {
    if (current === null) return;
    await run([matches[current]], () => setStored(indexAfterReplace(current, replacement, query)));
  };

  const replaceAll = async () => {
    if (current === null) return;
    const count = matches.length;
    await run([...matches], () => {
      setStored(0);
      if (count > 1) toast.success(t("history:replacedCount", { count }));
    });
  };

  return {
    isOpen,
    query,
    replacement,
    replaceOpen,
    matches,
    current,
    canReplace,
    inputRef,
    open,
    close: () => setOpen(false),
    setQuery,
    setReplacement,
    toggleReplace: () => setReplaceOpen((o) => !o),
    next: () => matches.length && setStored((current ?? -1) + 1),
    previous: () => matches.length && setStored((current ?? 1) - 1 + matches.length),
    replace,
    replaceAll,
  };
}
