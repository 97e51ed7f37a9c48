import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { Modal } from "../../components/Modal";
import { openRecordingDir, takeRecoveredRecording } from "../../features/recording/commands";
import { toast } from "../../features/shell/stores";
import { hasScriptBridge } from "../../lib/bridge";
import { errorMessage } from "../../lib/errors";
import { logWarn } from "../../lib/log";

// The back end hands the notice out once per start, so it is asked for once
// per page life, not once per mount.
let asked: Promise<{ path: string } | null> | null = null;
function recovered(): Promise<{ path: string } | null> {
  asked ??= takeRecoveredRecording().catch((error) => {
    logWarn("[recording][ui] recovered_recording_failed", { error: errorMessage(error) });
    return null;
  });
  return asked;
}

// Tests start from a fresh page life.
export function resetRecoveredNotice(): void {
  asked = null;
}

// A recording that a crash cut off was repaired at this start: say where it is
// kept (it can be imported like any file), and offer its folder.
export function RecoveredRecordingNotice() {
  const { t } = useTranslation();
  const [path, setPath] = useState<string | null>(null);

  useEffect(() => {
    if (!hasScriptBridge()) return;
    let cancelled = false;
    void recovered().then((found) => {
      if (!cancelled && found) setPath(found.path);
    });
    return () => {
      cancelled = true;
    };
  }, []);

  const close = () => setPath(null);
  const show = () => {
    close();
    openRecordingDir().catch((error) => toast.error(errorMessage(error)));
  };

  return (
    <Modal
      open={path !== null}
      title={t("recording:recoveredTitle")}
      closeLabel={t("recording:recoveredClose")}
      onClose={close}
      footer={
        <div className="flex justify-end gap-2">
          <Button onClick={close}>{t("recording:recoveredClose")}</Button>
          <Button variant="primary" onClick={show}>
            {t("recording:recoveredOpen")}
          </Button>
        </div>
      }
    >
      <p data-testid="recovered-recording" className="whitespace-pre-line break-words text-sm text-gray-700">
        {t("recording:recoveredMessage", { path: path ?? "", appName: t("common:appName") })}
      </p>
    </Modal>
  );
}
