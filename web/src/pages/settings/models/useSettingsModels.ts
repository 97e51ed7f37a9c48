import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { ModelDownloadEvent, ModelItem, ModelState } from "../../../features/contract";
import {
  changeModelRoot,
  deleteModel,
  downloadModel,
  getModelDownloadProgress,
  getModelState,
  onModelDownloadEvent,
  onModelStateChanged,
  openModelRoot,
  selectDefaultModel,
} from "../../../features/models/commands";
import { confirmDialog } from "../../../features/shell/dialogs";
import { toast } from "../../../features/shell/stores";
import { hasScriptBridge, platform, type Unlisten } from "../../../lib/bridge";
import { errorMessage } from "../../../lib/errors";

const ended = (event: ModelDownloadEvent | null) => !event || event.phase === "completed" || event.phase === "failed";

// The settings page's model state, shared by its model rows and the models
// page: one subscription to the download events of every model.
export function useSettingsModels() {
  const { t } = useTranslation();
  const bridge = hasScriptBridge();
  const [state, setState] = useState<ModelState | null>(null);
  const [event, setEvent] = useState<ModelDownloadEvent | null>(null);
  // Downloads started here that have not answered yet, oldest first; the back
  // end runs one at a time, so every one but the running one is queued.
  const [started, setStarted] = useState<string[]>([]);
  const [migratingTo, setMigratingTo] = useState<string | null>(null);
  const mounted = useRef(true);

  const reload = useCallback(async () => {
    if (!bridge) return;
    try {
      const next = await getModelState();
      if (mounted.current) setState(next);
    } catch (error) {
      toast.error(errorMessage(error));
    }
  }, [bridge]);

  useEffect(() => {
    mounted.current = true;
    if (!bridge) return;
    let unlisten: Unlisten | null = null;
    let unlistenState: Unlisten | null = null;
    let seen = false;
    void reload();
    // The back end says so when a model's state changes without a download
    // here, as when a failed load finds the default model's files damaged.
    onModelStateChanged(() => {
      if (mounted.current) void reload();
    })
      .then((u) => {
        if (!mounted.current) return u();
        unlistenState = u;
      })
      .catch((error) => toast.error(errorMessage(error)));
    onModelDownloadEvent((e) => {
      if (!mounted.current) return;
      seen = true;
      setEvent(e);
      if (e.phase === "completed" || e.phase === "failed") void reload();
    })
      .then((u) => {
        if (!mounted.current) return u();
        unlisten = u;
        return getModelDownloadProgress().then((p) => {
          if (mounted.current && !seen && p) setEvent(p);
        });
      })
      .catch((error) => toast.error(errorMessage(error)));
    return () => {
      mounted.current = false;
      unlisten?.();
      unlistenState?.();
    };
  }, [bridge, reload]);

  const running = started.length > 0 || !ended(event);
  const downloadingId = !ended(event) ? (event?.model_id ?? null) : (started[0] ?? null);
  const queuedIds = started.filter((id) => id !== downloadingId);

  const select = async (item: ModelItem) => {
    if (!bridge || item.is_default || !item.ready || running) return;
    toast.dismiss();
    try {
      setState(await selectDefaultModel(item.id));
      toast.success(t("settings:models.defaultChanged"));
    } catch (error) {
      toast.error(errorMessage(error));
    }
  };

  const download = async (item: ModelItem) => {
    if (!bridge || !item.download_available || item.id === downloadingId || started.includes(item.id)) return;
    toast.dismiss();
    setStarted((list) => [...list, item.id]);
    try {
      await downloadModel(item.id, true);
      await reload();
      toast.success(t("settings:models.downloadComplete"));
    } catch (error) {
      toast.error(errorMessage(error));
      await getModelState().then((s) => mounted.current && setState(s), () => undefined);
    } finally {
      if (mounted.current) setStarted((list) => list.filter((id) => id !== item.id));
    }
  };

  const remove = async (item: ModelItem) => {
    if (!bridge || item.is_default || running) return;
    try {
      const ok = await confirmDialog(t("settings:models.deleteConfirm", { name: item.name }), {
        title: t("settings:models.deleteTitle"),
        kind: "warning",
        okLabel: t("settings:models.deleteTitle"),
        cancelLabel: t("common:cancel"),
      });
      if (!ok) return;
      toast.dismiss();
      setState(await deleteModel(item.id));
      toast.success(t("settings:models.deleted"));
    } catch (error) {
      toast.error(errorMessage(error));
    }
  };

  const changeRoot = async () => {
    if (!bridge || migratingTo !== null || running) return;
    let target: string | null = null;
    try {
      const picked = await platform.openDialog({
        directory: true,
        multiple: false,
        defaultPath: state?.model_root || undefined,
        title: t("settings:models.chooseLocation"),
      });
      target = (Array.isArray(picked) ? picked[0] : picked) ?? null;
    } catch (error) {
      toast.error(errorMessage(error));
      return;
    }
    if (!target) return;
    toast.dismiss();
    setMigratingTo(target);
    try {
      const result = await changeModelRoot(target);
      await reload();
      const count = result.moved_repositories.length;
      toast.success(count > 0 ? t("settings:models.migrated", { count }) : t("settings:models.locationUpdated"));
    } catch (error) {
      toast.error(errorMessage(error));
    } finally {
      if (mounted.current) setMigratingTo(null);
    }
  };

  const openRoot = () => openModelRoot().catch((error) => toast.error(errorMessage(error)));

  return { state, event, running, downloadingId, queuedIds, migratingTo, reload, select, download, remove, changeRoot, openRoot };
}

export type SettingsModels = ReturnType<typeof useSettingsModels>;
