import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { Modal } from "../../components/Modal";
import { takeReadOnlyDataFolder } from "../../features/app/commands";
import { hasScriptBridge } from "../../lib/bridge";
import { errorMessage } from "../../lib/errors";
import { logWarn } from "../../lib/log";

// Handed out once per start by the back end: asked for once per page life and
// kept for any later mount.
let folder: Promise<string | null> | undefined;
function readOnlyFolder(): Promise<string | null> {
  folder ??= takeReadOnlyDataFolder().then(
    (answer) => answer?.path ?? null,
    (error) => {
      logWarn("[app][ui] read_only_data_folder_failed", { error: errorMessage(error) });
      return null;
    },
  );
  return folder;
}

// The program runs on a data folder it cannot write: say that nothing the
// user changes will be kept, before they change anything.
export function ReadOnlyDataNotice() {
  const { t } = useTranslation();
  const [path, setPath] = useState<string | null>(null);

  useEffect(() => {
    if (!hasScriptBridge()) return;
    let live = true;
    void readOnlyFolder().then((found) => {
      if (live) setPath(found);
    });
    return () => {
      live = false;
    };
  }, []);

  const close = () => setPath(null);
  return (
    <Modal
      open={path !== null}
      title={t("common:readOnlyData.title")}
      closeLabel={t("common:readOnlyData.close")}
      onClose={close}
      footer={
        <div className="flex justify-end">
          <Button variant="primary" onClick={close}>
            {t("common:readOnlyData.close")}
          </Button>
        </div>
      }
    >
      <p data-testid="read-only-data-folder" className="whitespace-pre-line break-words text-sm text-gray-700">
        {t("common:readOnlyData.message", { path: path ?? "" })}
      </p>
    </Modal>
  );
}
