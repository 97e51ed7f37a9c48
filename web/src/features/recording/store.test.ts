import { beforeEach, describe, expect, it } from "vitest";
import type { LiveRecordingEvent, LiveRecordingSnapshot } from "../contract";
import { formatRecordingClock } from "./clock";
import { hasLiveRecording, useLiveRecordingStore } from "./store";

const snapshot = (seq: number, extra: Partial<LiveRecordingSnapshot> = {}): LiveRecordingSnapshot => ({
  seq,
  status: "recording",
  recordedMs: 0,
  segments: [],
  pendingSegments: 0,
  ...extra,
});
const segment = (seq: number, startMs: number): LiveRecordingEvent => ({
  seq,
  type: "segment",
  segment: { startMs, endMs: startMs + 500, text: `s${startMs}` },
  pendingSegments: 0,
});
const store = () => useLiveRecordingStore.getState();

beforeEach(() => useLiveRecordingStore.setState({ session: null, level: 0, seq: 0, pendingAction: null }));

describe("live recording store", () => {
  it("applies events 5, 4, 6 as 5 and 6", () => {
    store().applySnapshot(snapshot(3));
    for (const [seq, start] of [[5, 0], [4, 1000], [6, 2000]]) store().applyEvent(segment(seq, start));
    expect(store().seq).toBe(6);
    expect(store().session?.segments.map((s) => s.startMs)).toEqual([0, 2000]);
  });

  it("ignores a snapshot that is not newer, and a null one", () => {
    store().applySnapshot(snapshot(7, { recordedMs: 700 }));
    store().applySnapshot(snapshot(7, { recordedMs: 9999 }));
    store().applySnapshot(snapshot(6, { recordedMs: 9999 }));
    store().applySnapshot(null);
    expect(store().session?.recordedMs).toBe(700);
  });

  it("only advances seq for progress and segments without a session; status creates one", () => {
    store().applyEvent({ seq: 1, type: "progress", recordedMs: 100, level: 0.5, pendingSegments: 1 });
    store().applyEvent(segment(2, 0));
    expect([store().seq, store().session, store().level]).toEqual([2, null, 0]);
    store().applyEvent({ seq: 3, type: "status", status: "paused", recordedMs: 400 });
    expect(store().session).toEqual({ seq: 3, status: "paused", recordedMs: 400, segments: [], pendingSegments: 0 });
    expect(hasLiveRecording()).toBe(true);
  });

  it("keeps the level while recording and drops it on pause and finish", () => {
    store().applySnapshot(snapshot(1));
    store().applyEvent({ seq: 2, type: "progress", recordedMs: 100, level: 0.7, pendingSegments: 0 });
    expect(store().level).toBe(0.7);
    // a progress event leaves the segment list itself untouched
    const segments = store().session?.segments;
    store().applyEvent({ seq: 3, type: "progress", recordedMs: 200, level: 0.6, pendingSegments: 0 });
    expect(store().session?.segments).toBe(segments);
    store().applyEvent({ seq: 4, type: "status", status: "paused", recordedMs: 200 });
    expect(store().level).toBe(0);
    store().applyEvent({ seq: 5, type: "finished", resultId: "r" });
    expect([store().session, hasLiveRecording()]).toEqual([null, false]);
  });
});

describe("formatRecordingClock", () => {
  it.each([
    [0, "00:00"],
    [59_999, "00:59"],
    [61_000, "01:01"],
    [3_599_999, "59:59"],
    [3_600_000, "1:00:00"],
    [36_000_000, "10:00:00"],
  ])("%s ms reads %s", (ms, text) => expect(formatRecordingClock(ms)).toBe(text));
});
