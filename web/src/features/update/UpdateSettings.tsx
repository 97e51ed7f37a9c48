import { Loader2, RefreshCw } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { Switch } from "../../components/Switch";
import { toast } from "../shell/stores";
import { checkManually, relaunch, useUpdateStore } from "./store";

// The two update rows of the settings page.
export default function UpdateSettings() {
  const { t } = useTranslation();
  const phase = useUpdateStore((s) => s.phase);
  const isChecking = useUpdateStore((s) => s.isChecking);
  const downloading = phase === "downloading";
  const busy = isChecking || downloading;
  const label =
    phase === "ready"
      ? t("settings:update.restart")
      : downloading
        ? t("settings:update.updating")
        : isChecking
          ? t("settings:update.checking")
          : t("settings:update.check");

  const onClick = async () => {
    if (phase === "ready") return void relaunch();
    toast.dismiss();
    try {
      const result = await checkManually();
      if (result === "none") toast.success(t("settings:update.latest"));
    } catch (error) {
      toast.error(error instanceof Error ? error.message : String(error));
    }
  };

  return (
    <section className="rounded-xl border border-gray-200 bg-surface">
      <div className="flex min-h-16 items-center justify-between gap-4 p-5">
        <div className="text-sm font-medium text-gray-900">{t("settings:update.title")}</div>
        <Button className="min-w-[132px]" disabled={busy} onClick={() => void onClick()} data-testid="update-check">
          {busy ? <Loader2 className="h-4 w-4 animate-spin" /> : <RefreshCw className="h-4 w-4" />}
          {label}
        </Button>
      </div>
      <div className="mx-5 border-t border-gray-200" />
      <div className="flex min-h-16 items-center justify-between gap-4 p-5">
        <div className="text-sm font-medium text-gray-900">{t("settings:autoUpdate.title")}</div>
        <Switch checked disabled label={t("settings:autoUpdate.toggle")} onToggle={() => undefined} />
      </div>
    </section>
  );
}
