import { useCallback, useRef, useState } from "react";
import { useNavigate } from "react-router-dom";
import { toast } from "../shell/stores";
import { hasScriptBridge, platform } from "../../lib/bridge";
import { errorMessage } from "../../lib/errors";
import { t } from "../../locales/i18n";
import { importMedia } from "./commands";
import { mediaFileExtensions } from "./status";

// Submits picked or dropped paths. Each user has its own in-flight guard, so
// a second click while the dialog is open, or a drop during a drop, is ignored.
export function useMediaImport() {
  const navigate = useNavigate();
  const inFlight = useRef(false);
  const [isSubmitting, setSubmitting] = useState(false);

  const submit = useCallback(
    async (obtain: () => Promise<string[] | null>) => {
      if (inFlight.current || !hasScriptBridge()) return;
      inFlight.current = true;
      setSubmitting(true);
      try {
        const paths = (await obtain()) ?? [];
        if (paths.length > 0) {
          await importMedia(paths);
          navigate("/tasks");
        }
      } catch (error) {
        toast.error(errorMessage(error));
      } finally {
        inFlight.current = false;
        setSubmitting(false);
      }
    },
    [navigate],
  );

  const start = useCallback((paths: string[]) => submit(async () => paths), [submit]);
  const pick = useCallback(
    () =>
      submit(async () => {
        const chosen = await platform.openDialog({
          title: t("transcription:dialogTitle"),
          multiple: true,
          filters: [{ name: t("transcription:dialogFilter"), extensions: [...mediaFileExtensions] }],
        });
        if (chosen === null || chosen === undefined) return null;
        return Array.isArray(chosen) ? chosen : [chosen];
      }),
    [submit],
  );

  return { isSubmitting, start, pick };
}
