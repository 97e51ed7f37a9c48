import { Loader2 } from "lucide-react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";
import { hasScriptBridge } from "../../../lib/bridge";
import { LinkRow, PathSettingRow } from "../rows";
import type { SettingsModels } from "./useSettingsModels";

// Blocks the window while the model folder moves.
export function ModelRootMigrationOverlay({ target }: { target: string }) {
  const { t } = useTranslation();
  return createPortal(
    <div data-testid="model-root-overlay" className="fixed inset-0 z-50 flex items-center justify-center bg-black/20" aria-busy="true">
      <div role="alertdialog" aria-label={t("settings:models.migrating")} className="flex w-[420px] max-w-[90vw] flex-col items-center gap-2 rounded-xl bg-overlay p-6 text-center shadow-xl">
        <Loader2 aria-hidden className="h-7 w-7 animate-spin text-primary" />
        <p className="text-sm font-semibold text-gray-900">{t("settings:models.migrating")}</p>
        <p className="text-xs text-gray-600">{t("settings:models.migratingDescription")}</p>
        <p title={target} className="w-full truncate text-xs text-gray-500">
          {target}
        </p>
      </div>
    </div>,
    document.body,
  );
}

// Card 2 of the settings page: the models page and the model folder.
export function ModelRows({ models }: { models: SettingsModels }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return (
    <>
      <LinkRow
        testId="models-row"
        title={t("settings:models.title")}
        onClick={() => {
          void models.reload();
          navigate("/settings/models");
        }}
      />
      <PathSettingRow
        title={t("settings:models.location")}
        path={models.state?.model_root ?? ""}
        placeholder={t("settings:models.locationLoading")}
        changeDisabled={!hasScriptBridge() || models.migratingTo !== null || models.running}
        onOpen={() => void models.openRoot()}
        onChange={() => void models.changeRoot()}
      />
      {models.migratingTo !== null && <ModelRootMigrationOverlay target={models.migratingTo} />}
    </>
  );
}
