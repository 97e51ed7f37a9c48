import { exportLogs } from "../../features/app/commands";
import { toast } from "../../features/shell/stores";
import { t } from "../../locales/i18n";
import { platform } from "../../lib/bridge";
import { errorMessage } from "../../lib/errors";

const two = (n: number) => String(n).padStart(2, "0");

export function logExportFileName(now = new Date()): string {
  const date = `${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}`;
  return `pelmarotix-logs-${date}-${two(now.getHours())}${two(now.getMinutes())}.txt`;
}

export async function exportLogsWithDialog(): Promise<void> {
  try {
    const path = await platform.saveDialog({
      title: t("settings:about.exportLogs"),
      defaultPath: logExportFileName(),
      filters: [{ name: "TXT", extensions: ["txt"] }],
    });
    if (!path) return;
    await exportLogs(path);
    toast.success(t("settings:about.logsExported"));
  } catch (error) {
    toast.error(errorMessage(error));
  }
}
