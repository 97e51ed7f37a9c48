import { create } from "zustand";
import { hasLiveRecording } from "../recording/store";
import { getSoftwareUpdateSettings } from "../settings/commands";
import { toast } from "../shell/stores";
import { listActiveTasks } from "../tasks/commands";
import { useTaskStore } from "../tasks/store";
import i18n from "i18next";
import { t } from "../../locales/i18n";
import { hasScriptBridge, platform } from "../../lib/bridge";
import { errorMessage } from "../../lib/errors";
import { logInfo, logWarn } from "../../lib/log";
import { checkForUpdate, closeResource, downloadAndInstall as installUpdate, type UpdateHandle } from "./updater";

export type UpdatePhase = "idle" | "available" | "downloading" | "ready";

export interface UpdateProgress {
  downloadedBytes: number;
  contentLength: number | null;
  percent: number | null;
}

interface UpdateState {
  update: UpdateHandle | null;
  phase: UpdatePhase;
  isDialogOpen: boolean;
  isChecking: boolean;
  progress: UpdateProgress | null;
  error: string | null;
  startupCheckStarted: boolean;
}

const initial: UpdateState = {
  update: null,
  phase: "idle",
  isDialogOpen: false,
  isChecking: false,
  progress: null,
  error: null,
  startupCheckStarted: false,
};

export const useUpdateStore = create<UpdateState>()(() => ({ ...initial }));
const get = useUpdateStore.getState;
const set = useUpdateStore.setState;

export function resetUpdateStoreForTests(): void {
  set({ ...initial });
}

export function progressFrom(downloaded: number, total: number | null | undefined): UpdateProgress {
  const contentLength = total ?? null;
  const percent = contentLength === null || !(contentLength > 0) ? null : Math.min(100, Math.round((downloaded / contentLength) * 100));
  return { downloadedBytes: downloaded, contentLength, percent };
}

// The updater answers a failure as the key of its text ("error.signature"),
// followed by a blank and a JSON object when the text names values of its
// own (the missing packages and the command that installs them, or the
// figures of a locked account); anything else (a raw cause) is logged by the
// caller and shown as the step's own text, so the user always reads the
// update namespace in their language.
export function updateErrorMessage(error: unknown, step: "check" | "download" | "relaunch", values: Record<string, unknown> = {}): string {
  const raw =
    error instanceof Error
      ? error.message
      : typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string"
        ? (error as { message: string }).message
        : typeof error === "string"
          ? error
          : "";
  const [, key, named] = /^(error\.[A-Za-z]+)(?:\s+(\{.*\}))?$/s.exec(raw.trim()) ?? [];
  const options = { ...values, ...answerValues(named) };
  if (key && i18n.exists(`update:${key}`, options)) return t(`update:${key}`, options);
  return t(`update:error.${step}`);
}

// Texts and figures only: anything else in the object is not the updater's.
function answerValues(text: string | undefined): Record<string, string | number> {
  if (!text) return {};
  try {
    const parsed: unknown = JSON.parse(text);
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return {};
    return Object.fromEntries(
      Object.entries(parsed).filter(
        (entry): entry is [string, string | number] => typeof entry[1] === "string" || typeof entry[1] === "number",
      ),
    );
  } catch {
    return {};
  }
}

function versions(update: UpdateHandle): Record<string, unknown> {
  return {
    version: update.version,
    currentVersion: update.currentVersion,
    path: update.manualPackagePath ?? "",
    command: update.manualInstallCommand ?? "",
  };
}

// Why the start-up check does not install by itself what it tried before:
// the installer failed, or it finished without the version taking effect.
export function skippedAttemptKey(update: UpdateHandle): string {
  return update.installBlock ?? (update.lastAttempt === "failed" ? "error.alreadyFailed" : "error.alreadyTried");
}

function recordingGuard(): boolean {
  if (!hasLiveRecording()) return true;
  toast.error(t("update:recordingActive"));
  return false;
}

async function release(): Promise<void> {
  const { update, phase } = get();
  if (!update || phase === "downloading" || phase === "ready") return;
  try {
    await closeResource(update.rid);
  } catch (error) {
    logWarn("[app][ui] update_release_failed", { error: errorMessage(error) });
  }
}

async function countActiveTasks(): Promise<number | null> {
  const remembered = useTaskStore.getState().activeTasks.length;
  try {
    const list = await listActiveTasks();
    useTaskStore.getState().setActiveTasks(list);
    return list.length;
  } catch (error) {
    logWarn("[task][ui] active_tasks_load_failed", { error: errorMessage(error) });
    return remembered > 0 ? remembered : null;
  }
}

async function offer(update: UpdateHandle, source: "startup" | "manual"): Promise<void> {
  await release();
  // A program that cannot install (not from its package) says why at once.
  const error = update.installBlock ? updateErrorMessage(update.installBlock, "download", versions(update)) : null;
  set({ update, phase: "available", isDialogOpen: true, progress: null, error });
  logInfo("[app][ui] update_available", { source, version: update.version });
}

export async function downloadAndInstall(automatic = false): Promise<void> {
  const { update, phase } = get();
  if (!update || phase !== "available" || !recordingGuard()) return;
  if (update.installBlock) return set({ isDialogOpen: true, error: updateErrorMessage(update.installBlock, "download", versions(update)) });
  set({ phase: "downloading", isDialogOpen: true, progress: { downloadedBytes: 0, contentLength: null, percent: 0 }, error: null });
  const count = await countActiveTasks();
  if (count === null) return set({ phase: "available", error: t("update:cannotCheckTasks") });
  if (count > 0) return set({ phase: "available", error: t("update:waitForTasks", { count }) });

  let downloaded = 0;
  let total: number | null = null;
  try {
    await installUpdate(update.rid, automatic, (e) => {
      if (e.event === "Started") {
        downloaded = 0;
        total = e.data.contentLength ?? null;
      } else if (e.event === "Progress") downloaded += e.data.chunkLength;
      else if (total !== null) downloaded = total;
      set({ progress: progressFrom(downloaded, total) });
    });
    set({ phase: "ready", progress: { downloadedBytes: downloaded, contentLength: total, percent: 100 }, error: null });
    logInfo("[app][ui] update_installed", { version: update.version });
  } catch (error) {
    set({ phase: "available", error: updateErrorMessage(error, "download", versions(update)) });
    logWarn("[app][ui] update_install_failed", { version: update.version, error: errorMessage(error) });
  }
}

export async function relaunch(): Promise<void> {
  if (!recordingGuard()) return;
  try {
    await platform.restart();
  } catch (error) {
    set((s) => ({ error: updateErrorMessage(error, "relaunch", s.update ? versions(s.update) : {}), isDialogOpen: s.update !== null }));
    logWarn("[app][ui] update_relaunch_failed", { error: errorMessage(error) });
  }
}

export async function checkOnStartup(): Promise<void> {
  const s = get();
  if (s.startupCheckStarted || s.isChecking || s.phase !== "idle" || !hasScriptBridge()) return;
  set({ startupCheckStarted: true, isChecking: true });
  try {
    let enabled: boolean;
    try {
      enabled = (await getSoftwareUpdateSettings()).check_on_startup_enabled;
    } catch (error) {
      logWarn("[app][ui] update_startup_setting_read_failed", { error: errorMessage(error) });
      return;
    }
    if (!enabled) {
      logInfo("[app][ui] update_startup_check_skipped", { reason: "setting_disabled" });
      return;
    }
    try {
      const update = await checkForUpdate();
      if (!update) {
        logInfo("[app][ui] update_startup_check_no_update");
        return;
      }
      await offer(update, "startup");
      // Never by itself for a program outside its package, and at most once per version.
      if (update.installBlock || update.autoInstall === false) {
        const reason = skippedAttemptKey(update);
        if (!update.installBlock) set({ error: updateErrorMessage(reason, "download", versions(update)) });
        logInfo("[app][ui] update_startup_install_skipped", { version: update.version, reason });
        return;
      }
      await downloadAndInstall(true);
      if (get().phase === "ready") await relaunch();
    } catch (error) {
      logWarn("[app][ui] update_startup_check_failed", { error: errorMessage(error) });
    }
  } finally {
    set({ isChecking: false });
  }
}

export async function checkManually(): Promise<"available" | "none" | "disabled"> {
  const s = get();
  if (!hasScriptBridge() || s.isChecking) return "disabled";
  if (s.phase === "downloading" || s.phase === "ready") {
    if (s.update) set({ isDialogOpen: true });
    return s.update ? "available" : "none";
  }
  set({ isChecking: true, error: null });
  try {
    const update = await checkForUpdate();
    if (update) {
      await offer(update, "manual");
      return "available";
    }
    await release();
    set({ update: null, phase: "idle", isDialogOpen: false, progress: null, error: null });
    return "none";
  } catch (error) {
    logWarn("[app][ui] update_manual_check_failed", { error: errorMessage(error) });
    throw new Error(updateErrorMessage(error, "check"));
  } finally {
    set({ isChecking: false });
  }
}

export async function dismissDialog(): Promise<void> {
  const { phase } = get();
  if (phase === "downloading") return;
  if (phase === "available") {
    await release();
    set({ update: null, phase: "idle", isDialogOpen: false, progress: null, error: null });
    return;
  }
  set({ isDialogOpen: false, error: null });
}
