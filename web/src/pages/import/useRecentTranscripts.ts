import { useEffect, useMemo, useState } from "react";
import type { HistoryItem } from "../../features/contract";
import { getTranscriptionResult } from "../../features/history/commands";
import { useTaskStore } from "../../features/tasks/store";
import { hasScriptBridge } from "../../lib/bridge";

export interface RecentPreview {
  text: string | null; // null: not loaded yet
  failed: boolean;
  durationMs: number | null;
}

// The two newest transcripts with their text and length; fetched again
// whenever the history list changes, older answers dropped.
export function useRecentTranscripts() {
  const history = useTaskStore((s) => s.history);
  const recent = useMemo<HistoryItem[]>(() => [...history].sort((a, b) => b.completed_at_ms - a.completed_at_ms).slice(0, 2), [history]);
  const [previews, setPreviews] = useState<Record<string, RecentPreview>>({});

  useEffect(() => {
    setPreviews({});
    if (!hasScriptBridge() || recent.length === 0) return;
    let cancelled = false;
    void Promise.allSettled(recent.map((item) => getTranscriptionResult(item.task_id))).then((results) => {
      if (cancelled) return;
      const next: Record<string, RecentPreview> = {};
      results.forEach((result, i) => {
        const id = recent[i].task_id;
        if (result.status === "rejected") {
          next[id] = { text: null, failed: true, durationMs: null };
          return;
        }
        const segments = result.value.segments ?? [];
        const text = segments
          .map((s) => s.text.trim())
          .filter((s) => s !== "")
          .join(" ");
        next[id] = { text, failed: false, durationMs: segments.length ? segments[segments.length - 1].end_ms : null };
      });
      setPreviews(next);
    });
    return () => {
      cancelled = true;
    };
  }, [recent]);

  return { recent, previews };
}
