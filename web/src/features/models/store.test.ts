import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { errorCodeOf } from "../../lib/errors";
import type { DefaultModelCheck, ModelDownloadEvent } from "../contract";
import { ensureDefaultModel, modelNoticeVisible, resetModelWatch, retryDefaultModelDownload, startModelWatch, useModelDownloadStore } from "./store";

// A bridge whose answers the test controls: each command answers from a queue
// of deferred promises, so the test decides the order answers arrive in.
type Pending = { command: string; args: Record<string, unknown>; resolve(v: unknown): void; reject(e: unknown): void };
let pending: Pending[];
let listeners: Map<string, (record: { payload: unknown }) => void>;

function install() {
  pending = [];
  listeners = new Map();
  (globalThis as { window?: unknown }).window = {
    __PMX_BRIDGE__: {
      invoke: (command: string, args: Record<string, unknown>) => new Promise((resolve, reject) => pending.push({ command, args, resolve, reject })),
      listen: (event: string, handler: (record: { payload: unknown }) => void) => {
        listeners.set(event, handler);
        return Promise.resolve(1);
      },
      unlisten: () => Promise.resolve(),
    },
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
async function answer(command: string, value: unknown, fail = false) {
  await flush();
  const i = pending.findIndex((p) => p.command === command);
  expect(i, `a pending ${command} (pending: ${pending.map((p) => p.command)})`).toBeGreaterThanOrEqual(0);
  const [p] = pending.splice(i, 1);
  if (fail) p.reject(value);
  else p.resolve(value);
  await flush();
  return p;
}

const check = (ready: boolean, id = "sensevoice-small"): DefaultModelCheck => ({ ready, download_available: true, model_root: "/m", default_asr_model_id: id });
const progress = (phase: ModelDownloadEvent["phase"], model_id = "sensevoice-small"): ModelDownloadEvent => ({
  model_id, phase, downloaded_bytes: 10, total_bytes: 100, progress: 10,
});

beforeEach(() => {
  install();
  resetModelWatch();
});
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("default-model watch", () => {
  it("downloads a missing default model once, with repair off, and follows its events", async () => {
    startModelWatch();
    startModelWatch();
    await answer("get_model_download_progress", null);
    await answer("check_default_model", check(false));
    await flush();
    const download = pending.find((p) => p.command === "download_model");
    expect(download?.args).toEqual({ modelId: "sensevoice-small", repair: false });
    listeners.get("model://download-event")!({ payload: progress("downloading") });
    expect(useModelDownloadStore.getState().downloadEvent?.progress).toBe(10);
    await answer("download_model", null);
    await answer("check_default_model", check(true));
    expect(pending).toEqual([]);
    expect(modelNoticeVisible()).toBe(false);
  });

  it("follows a download already running after a reload and starts no second one", async () => {
    startModelWatch();
    await answer("get_model_download_progress", progress("downloading"));
    await answer("check_default_model", check(false));
    await flush();
    expect(pending.map((p) => p.command)).toEqual([]);
    expect(useModelDownloadStore.getState().downloadEvent?.phase).toBe("downloading");
    expect(modelNoticeVisible()).toBe(true);
    listeners.get("model://download-event")!({ payload: { ...progress("downloading"), progress: 40 } });
    expect(useModelDownloadStore.getState().downloadEvent?.progress).toBe(40);
    // another model's events are not ours
    listeners.get("model://download-event")!({ payload: { ...progress("downloading", "whisper-small-q5-1"), progress: 90 } });
    expect(useModelDownloadStore.getState().downloadEvent?.progress).toBe(40);
  });

  it("shows a failed download and resumes it with repair off", async () => {
    startModelWatch();
    await answer("get_model_download_progress", null);
    await answer("check_default_model", check(false));
    const first = await answer("download_model", { code: "411008", message: "unreachable" }, true);
    expect(first.args).toEqual({ modelId: "sensevoice-small", repair: false });
    expect(errorCodeOf(useModelDownloadStore.getState().error)).toBe("411008");
    expect(modelNoticeVisible()).toBe(true);

    const retry = retryDefaultModelDownload();
    expect(useModelDownloadStore.getState().error).toBeNull();
    const second = await answer("download_model", null);
    expect(second.args).toEqual({ modelId: "sensevoice-small", repair: false });
    await answer("check_default_model", check(true));
    await retry;
    expect(modelNoticeVisible()).toBe(false);
  });

  it.each([
    ["before the re-check ends", false],
    ["after the re-check ends", true],
  ])("keeps the back end's reason for a failed first download when the answer arrives %s", async (_, late) => {
    // The back end sends "model://state-changed" just before it answers the
    // failed download; the re-check it starts must not hide the real reason.
    startModelWatch();
    await answer("get_model_download_progress", null);
    await answer("check_default_model", check(false));
    await flush();
    const download = pending.findIndex((p) => p.command === "download_model");
    const [failing] = pending.splice(download, 1);
    listeners.get("model://state-changed")!({ payload: null });
    if (!late) failing.reject({ code: "411008", message: "unreachable" });
    await answer("get_model_download_progress", progress("failed"));
    await answer("check_default_model", check(false));
    if (late) failing.reject({ code: "411008", message: "unreachable" });
    await flush();
    expect(errorCodeOf(useModelDownloadStore.getState().error)).toBe("411008");
    expect(pending).toEqual([]);
  });

  it("drops the answer of a check that a newer one superseded", async () => {
    const older = ensureDefaultModel();
    const newer = ensureDefaultModel();
    // the newer run answers first and finds the model ready
    const [p1, p2] = [pending[0], pending[1]];
    pending.length = 0;
    p2.resolve(null);
    await answer("check_default_model", check(true));
    await newer;
    // then the older run's answers arrive, saying not ready: they are dropped
    p1.resolve(null);
    await flush();
    expect(pending.map((p) => p.command)).toEqual([]);
    await older;
    expect(useModelDownloadStore.getState().check?.ready).toBe(true);
    expect(modelNoticeVisible()).toBe(false);
  });

  it("reports a stored failure of the default model's last download without downloading", async () => {
    await Promise.all([
      ensureDefaultModel(),
      (async () => {
        await answer("get_model_download_progress", progress("failed"));
        await answer("check_default_model", check(false));
      })(),
    ]);
    expect(pending).toEqual([]);
    expect(errorCodeOf(useModelDownloadStore.getState().error)).toBe("411005");
  });

  it("says the default model is not ready when a later check still finds it missing", async () => {
    startModelWatch();
    await answer("get_model_download_progress", null);
    await answer("check_default_model", check(false));
    await answer("download_model", null);
    await answer("check_default_model", check(false));
    // the state-changed emission after the download re-runs the check
    listeners.get("model://state-changed")!({ payload: null });
    await answer("get_model_download_progress", progress("completed"));
    await answer("check_default_model", check(false));
    expect(pending).toEqual([]);
    expect(errorCodeOf(useModelDownloadStore.getState().error)).toBe("411002");
  });
});
