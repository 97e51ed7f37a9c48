import type { ModelDownloadEvent } from "../contract";

export interface ByteSample {
  time: number;
  bytes: number;
}

const WINDOW_MS = 8000;
const MIN_AGE_MS = 4000;
const STEADINESS = 1.5;

// Remaining seconds of a download from the byte samples of the last few
// seconds; none while the speed is not steady. `samples` is updated in place.
export function estimateRemainingSeconds(samples: ByteSample[], event: ModelDownloadEvent, now: number): number | null {
  const kept = samples.filter((s) => now - s.time <= WINDOW_MS && s.bytes <= event.downloaded_bytes);
  kept.push({ time: now, bytes: event.downloaded_bytes });
  samples.splice(0, samples.length, ...kept);

  const total = event.total_bytes;
  // The check between two files ("verifying") keeps the estimate; a wait
  // between attempts has none.
  if ((event.phase !== "downloading" && event.phase !== "verifying") || !total || total <= 0) return null;
  const oldest = kept[0];
  if (now - oldest.time < MIN_AGE_MS) return null;

  const half = oldest.time + (now - oldest.time) / 2;
  const middle = kept.find((s) => s.time >= half) ?? oldest;
  const span = (a: number, b: number) => Math.max(1, b - a);
  const rate1 = (middle.bytes - oldest.bytes) / span(oldest.time, middle.time);
  const rate2 = (event.downloaded_bytes - middle.bytes) / span(middle.time, now);
  if (rate1 <= 0 || rate2 <= 0) return null;
  if (Math.max(rate1, rate2) > STEADINESS * Math.min(rate1, rate2)) return null;

  const average = (event.downloaded_bytes - oldest.bytes) / span(oldest.time, now);
  return Math.max(1, Math.round((total - event.downloaded_bytes) / average / 1000));
}
