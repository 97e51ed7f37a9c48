import { describe, expect, it } from "vitest";
import type { ModelDownloadEvent } from "../../features/contract";
import { downloadStatus } from "./ModelStartupPanel";

const t = (key: string, options?: Record<string, unknown>) => (options?.attempt ? `${key}#${options.attempt}` : key);
const event = (phase: ModelDownloadEvent["phase"], downloaded: number, extra: Partial<ModelDownloadEvent> = {}): ModelDownloadEvent => ({
  model_id: "sensevoice-small",
  phase,
  downloaded_bytes: downloaded,
  total_bytes: 2_097_152,
  progress: Math.floor((downloaded / 2_097_152) * 100),
  ...extra,
});

describe("first-run status line", () => {
  it.each([
    ["no event yet", null, null, "settings:models.startup.phase.starting"],
    ["checking the first file", event("verifying", 0), null, "settings:models.startup.phase.verifying"],
    ["bytes flowing", event("downloading", 524_288), null, "512 KB / 2 MB · 25%"],
    ["the check between two files keeps the bytes", event("verifying", 1_048_576), null, "1 MB / 2 MB · 50%"],
    ["with a remaining time", event("verifying", 1_048_576), 30, "1 MB / 2 MB · 50% · settings:models.startup.remainingUnderMinute"],
    ["waiting to retry says so, with the attempt", event("retrying", 80_000, { attempt: 3 }), 30, "settings:models.startup.phase.retrying#3"],
    ["failed", event("failed", 80_000), null, "settings:models.startup.phase.failed"],
  ])("%s", (_, e, remaining, expected) => {
    expect(downloadStatus(e, remaining, t, "en")).toBe(expected);
  });
});
