import { useEffect } from "react";
import { create } from "zustand";
import type { DefaultModelCheck, ModelDownloadEvent } from "../contract";
import { hasScriptBridge } from "../../lib/bridge";
import { AppCommandError } from "../../lib/errors";
import { t } from "../../locales/i18n";
import { checkDefaultModel, downloadModel, getModelDownloadProgress, onModelDownloadEvent, onModelStateChanged } from "./commands";
import { estimateRemainingSeconds, type ByteSample } from "./estimate";

// The default-model watch: at start it checks the default model, downloads it
// when it is missing and follows the download, for the whole page life.
interface ModelDownloadState {
  check: DefaultModelCheck | null;
  downloadEvent: ModelDownloadEvent | null;
  // an error value, shown through errorMessage when drawn
  error: unknown;
  remainingSeconds: number | null;
}

export const useModelDownloadStore = create<ModelDownloadState>()(() => ({
  check: null,
  downloadEvent: null,
  error: null,
  remainingSeconds: null,
}));

const watch = {
  started: false,
  attempted: false,
  followed: null as string | null,
  generation: 0,
  // Counts downloads started here. A download's failure is kept unless a newer
  // download began: the "model://state-changed" that the back end sends just
  // before the failed answer moves the check generation on, and dropping the
  // answer then would leave only the generic error.
  downloads: 0,
  samples: [] as ByteSample[],
  now: () => Date.now(),
};

// Tests start from a fresh page life.
export function resetModelWatch(now: () => number = () => Date.now()): void {
  Object.assign(watch, { started: false, attempted: false, followed: null, generation: 0, downloads: 0, samples: [], now });
  useModelDownloadStore.setState({ check: null, downloadEvent: null, error: null, remainingSeconds: null });
}

function storeEvent(event: ModelDownloadEvent | null): void {
  if (!event) {
    watch.samples = [];
    useModelDownloadStore.setState({ downloadEvent: null, remainingSeconds: null });
    return;
  }
  const remainingSeconds = estimateRemainingSeconds(watch.samples, event, watch.now());
  useModelDownloadStore.setState({ downloadEvent: event, remainingSeconds });
}

const setError = (error: unknown) => useModelDownloadStore.setState({ error });
const codeError = (code: string, message?: string) => new AppCommandError(code, message);

async function downloadDefault(modelId: string, generation: number): Promise<void> {
  watch.followed = modelId;
  const download = ++watch.downloads;
  try {
    await downloadModel(modelId, false);
  } catch (error) {
    if (download === watch.downloads) setError(error);
    throw error;
  } finally {
    if (generation === watch.generation) watch.followed = null;
  }
}

export async function ensureDefaultModel(): Promise<void> {
  const generation = ++watch.generation;
  const current = () => generation === watch.generation;
  try {
    const progress = await getModelDownloadProgress();
    if (!current()) return;
    const check = await checkDefaultModel();
    if (!current()) return;
    useModelDownloadStore.setState({ check });
    const own = progress && progress.model_id === check.default_asr_model_id ? progress : null;
    if (!check.ready && own && own.phase !== "completed" && own.phase !== "failed") {
      watch.attempted = true;
      watch.followed = own.model_id;
      storeEvent(own);
      setError(null);
    } else if (!check.ready && own && own.phase === "failed") {
      watch.attempted = true;
      storeEvent(own);
      if (useModelDownloadStore.getState().error === null) setError(codeError("411005"));
    } else if (!check.ready && watch.attempted) {
      storeEvent(null);
      setError(codeError("411002", t("settings:models.defaultIssue")));
    }
    if (check.ready || !check.download_available) {
      watch.followed = null;
      storeEvent(null);
      setError(null);
      return;
    }
    if (!watch.attempted) {
      watch.attempted = true;
      setError(null);
      await downloadDefault(check.default_asr_model_id, generation);
      if (!current()) return;
      const after = await checkDefaultModel();
      if (current()) useModelDownloadStore.setState({ check: after });
    }
  } catch (error) {
    if (current()) setError(error);
  }
}

export async function retryDefaultModelDownload(): Promise<void> {
  const { check } = useModelDownloadStore.getState();
  if (!check) {
    setError(null);
    return ensureDefaultModel();
  }
  if (!check.download_available) return;
  const generation = ++watch.generation;
  setError(null);
  storeEvent(null);
  try {
    await downloadDefault(check.default_asr_model_id, generation);
  } catch {
    return; // stored by downloadDefault
  }
  try {
    const after = await checkDefaultModel();
    if (generation === watch.generation) useModelDownloadStore.setState({ check: after });
  } catch (error) {
    if (generation === watch.generation) setError(error);
  }
}

// Subscribes once per page life and runs the first check.
export function startModelWatch(): void {
  if (watch.started || !hasScriptBridge()) return;
  watch.started = true;
  onModelDownloadEvent((event) => {
    if (event.model_id !== watch.followed) return;
    storeEvent(event);
  }).catch((error) => setError(error));
  onModelStateChanged(() => void ensureDefaultModel()).catch((error) => setError(error));
  void ensureDefaultModel();
}

export function useModelDownload() {
  useEffect(() => startModelWatch(), []);
  const state = useModelDownloadStore();
  const pending = !!state.check && state.check.download_available && !state.check.ready;
  const visible = state.error != null || pending;
  return { ...state, pending, visible, retryDownload: retryDefaultModelDownload };
}

// The watch's `visible` outside React (the drop handler reads it per drop).
export function modelNoticeVisible(): boolean {
  const { check, error } = useModelDownloadStore.getState();
  return error != null || (!!check && check.download_available && !check.ready);
}
