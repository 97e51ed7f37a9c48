import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { useToastStore } from "../../features/shell/stores";
import { hasScriptBridge } from "../../lib/bridge";
import { servedStart } from "../../lib/servedStart";

// Long enough to be read by someone who did not expect the window to change.
export const PAGE_RELOADED_NOTICE_MS = 8000;

let told = false;

// The program loaded this page again after the one before it ended: said
// once per page life. The back end's work went on meanwhile, and the page
// reads it as it stands like any new page.
export function usePageReloadedNotice(): void {
  const { t } = useTranslation();
  useEffect(() => {
    if (told || !hasScriptBridge() || !servedStart()?.reloadedRoute) return;
    told = true;
    useToastStore.getState().show("success", t("common:window.reloaded"), PAGE_RELOADED_NOTICE_MS);
  }, [t]);
}

// Tests start from a fresh page life.
export function resetPageReloadedNotice(): void {
  told = false;
}
