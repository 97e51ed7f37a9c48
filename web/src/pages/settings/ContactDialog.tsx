import { Check, Copy } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { CONTACT_EMAIL, CONTACT_PICTURE } from "../../app/buildConfig";
import { Button } from "../../components/Button";
import { Modal } from "../../components/Modal";
import { toast } from "../../features/shell/stores";
import { hasScriptBridge, platform } from "../../lib/bridge";
import { exportLogsWithDialog } from "./logExport";

export function ContactDialog({ open, onClose }: { open: boolean; onClose(): void }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);

  const copy = async () => {
    try {
      await platform.writeClipboardText(CONTACT_EMAIL);
      setCopied(true);
    } catch {
      toast.error(t("settings:about.copyFailed"));
    }
  };
  const close = () => {
    setCopied(false);
    onClose();
  };

  return (
    <Modal
      open={open}
      title={t("settings:about.contactMethods")}
      closeLabel={t("settings:about.close")}
      onClose={close}
      footer={
        hasScriptBridge() ? (
          <div className="flex items-center justify-between gap-4">
            <p className="text-xs text-gray-500">{t("settings:about.exportLogsHint")}</p>
            <Button size="sm" onClick={() => void exportLogsWithDialog()}>
              {t("settings:about.exportLogs")}
            </Button>
          </div>
        ) : undefined
      }
    >
      <div className="flex flex-col gap-6 sm:flex-row sm:items-start">
        <figure className="flex shrink-0 flex-col items-center gap-2">
          <img src={CONTACT_PICTURE} alt={t("settings:about.wechatQrAlt")} width={176} className="w-44 rounded-lg" />
          <figcaption className="text-xs text-gray-500">{t("settings:about.wechat")}</figcaption>
        </figure>
        <div className="min-w-0">
          <div className="text-xs text-gray-500">{t("settings:about.email")}</div>
          <div className="mt-1 break-all text-sm text-gray-900" data-testid="contact-email">
            {CONTACT_EMAIL}
          </div>
          <Button size="sm" className="mt-3" onClick={() => void copy()}>
            {copied ? <Check className="h-4 w-4" /> : <Copy className="h-4 w-4" />}
            {copied ? t("settings:about.copied") : t("settings:about.copy")}
          </Button>
        </div>
      </div>
    </Modal>
  );
}
