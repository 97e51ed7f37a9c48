import { create } from "zustand";
import type { LiveRecordingEvent, LiveRecordingSnapshot } from "../contract";
import { listHistory } from "../history/commands";
import { useTaskStore } from "../tasks/store";
import { errorCause } from "../../lib/errors";
import { logWarn } from "../../lib/log";
import { stopLiveRecording } from "./commands";

export type PendingAction = "start" | "pause" | "resume" | "stop";

// The live recording as the back end reports it. Every snapshot and event
// carries a number from one counter; nothing older than what was applied is used.
interface LiveRecordingState {
  session: LiveRecordingSnapshot | null;
  level: number;
  seq: number;
  pendingAction: PendingAction | null;
  applySnapshot(snapshot: LiveRecordingSnapshot | null): void;
  applyEvent(event: LiveRecordingEvent): void;
  setPendingAction(action: PendingAction | null): void;
  setSegmentText(startMs: number, text: string): void;
}

export const useLiveRecordingStore = create<LiveRecordingState>()((set, get) => ({
  session: null,
  level: 0,
  seq: 0,
  pendingAction: null,
  applySnapshot: (snapshot) => {
    if (!snapshot || snapshot.seq <= get().seq) return;
    set((s) => ({ session: snapshot, seq: snapshot.seq, level: snapshot.status === "recording" ? s.level : 0 }));
  },
  applyEvent: (event) => {
    if (event.seq <= get().seq) return;
    set((s) => {
      const session = s.session;
      switch (event.type) {
        case "status": {
          const base = session ?? { seq: event.seq, status: event.status, recordedMs: event.recordedMs, segments: [], pendingSegments: 0 };
          return {
            seq: event.seq,
            session: { ...base, status: event.status, recordedMs: event.recordedMs },
            level: event.status === "recording" ? s.level : 0,
          };
        }
        case "progress":
          if (!session) return { seq: event.seq };
          return {
            seq: event.seq,
            session: { ...session, recordedMs: event.recordedMs, pendingSegments: event.pendingSegments },
            level: event.level,
          };
        case "segment":
          if (!session) return { seq: event.seq };
          return {
            seq: event.seq,
            session: { ...session, segments: [...session.segments, event.segment], pendingSegments: event.pendingSegments },
          };
        case "finished":
          return { seq: event.seq, session: null, level: 0 };
        default:
          return { seq: event.seq };
      }
    });
  },
  setPendingAction: (pendingAction) => set({ pendingAction }),
  setSegmentText: (startMs, text) =>
    set((s) =>
      s.session
        ? { session: { ...s.session, segments: s.session.segments.map((g) => (g.startMs === startMs ? { ...g, text } : g)) } }
        : {},
    ),
}));

export function hasLiveRecording(): boolean {
  return useLiveRecordingStore.getState().session !== null;
}

export function reloadHistory(): Promise<void> {
  return listHistory().then(
    (list) => useTaskStore.getState().setHistory(list),
    (error) => logWarn("[history][ui] history_load_failed", { error: errorCause(error) }),
  );
}

// Stops the recording and reloads the history in the background; answers the
// new transcript's task id.
export async function stopAndRefreshHistory(): Promise<string> {
  const taskId = await stopLiveRecording();
  void reloadHistory();
  return taskId;
}
