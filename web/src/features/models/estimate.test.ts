import { describe, expect, it } from "vitest";
import type { ModelDownloadEvent } from "../contract";
import { estimateRemainingSeconds, type ByteSample } from "./estimate";

const event = (downloaded: number, total: number | null = 10_000_000, phase: ModelDownloadEvent["phase"] = "downloading"): ModelDownloadEvent => ({
  model_id: "m",
  phase,
  downloaded_bytes: downloaded,
  total_bytes: total,
  progress: 0,
});

// Feeds one event every 200 ms at the given speeds (bytes per second for each
// stretch) and answers the last estimate.
function run(stretches: Array<[ms: number, bytesPerSecond: number]>, total = 10_000_000) {
  const samples: ByteSample[] = [];
  let now = 0;
  let bytes = 0;
  let last: number | null = null;
  for (const [ms, speed] of stretches) {
    for (let t = 0; t < ms; t += 200) {
      now += 200;
      bytes += (speed * 200) / 1000;
      last = estimateRemainingSeconds(samples, event(bytes, total), now);
    }
  }
  return { last, bytes, samples };
}

describe("estimateRemainingSeconds", () => {
  it("gives an estimate only after 4 s of steady download", () => {
    expect(run([[3600, 100_000]]).last).toBeNull();
    const steady = run([[4400, 100_000]]);
    expect(steady.last).toBe(Math.round((10_000_000 - steady.bytes) / 100_000));
  });

  it.each([
    ["second half more than 1.5x faster", [[4000, 100_000], [4000, 160_000]] as Array<[number, number]>, null],
    ["first half more than 1.5x faster", [[4000, 160_000], [4000, 100_000]] as Array<[number, number]>, null],
    ["halves within 1.5x", [[4000, 100_000], [4000, 140_000]] as Array<[number, number]>, "some"],
  ])("%s", (_name, stretches, expected) => {
    const { last } = run(stretches);
    if (expected === null) expect(last).toBeNull();
    else expect(last).toBeGreaterThan(0);
  });

  it("keeps only the last 8 s and restarts on a smaller byte count", () => {
    const { samples } = run([[12_000, 100_000]]);
    expect(samples[samples.length - 1].time - samples[0].time).toBeLessThanOrEqual(8000);
    // A restarted download reports fewer bytes: the older samples go.
    expect(estimateRemainingSeconds(samples, event(1000), 12_200)).toBeNull();
    expect(samples).toEqual([{ time: 12_200, bytes: 1000 }]);
  });

  it("gives none without a total or while retrying, keeps it through the check between files, and at least 1 s", () => {
    const samples: ByteSample[] = [{ time: 0, bytes: 0 }, { time: 2500, bytes: 250_000 }];
    expect(estimateRemainingSeconds([...samples], event(500_000, null), 5000)).toBeNull();
    expect(estimateRemainingSeconds([...samples], event(500_000, 10_000_000, "retrying"), 5000)).toBeNull();
    expect(estimateRemainingSeconds([...samples], event(500_000, 10_000_000, "starting"), 5000)).toBeNull();
    expect(estimateRemainingSeconds([...samples], event(500_000, 10_000_000, "verifying"), 5000)).toBe(95);
    expect(estimateRemainingSeconds([...samples], event(500_000, 500_010), 5000)).toBe(1);
  });
});
