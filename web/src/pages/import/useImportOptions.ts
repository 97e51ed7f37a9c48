import { useEffect, useState } from "react";
import { getDefaultModelLanguages, onModelStateChanged } from "../../features/models/commands";
import {
  getSpeakerDiarizationEnabled,
  getTranscriptionLanguage,
  setSpeakerDiarizationEnabled,
  setTranscriptionLanguage,
} from "../../features/settings/commands";
import { usePersistedSetting } from "../../features/settings/usePersistedSetting";
import { hasScriptBridge, type Unlisten } from "../../lib/bridge";
import { errorCause } from "../../lib/errors";
import { logWarn } from "../../lib/log";

// The two settings the next import uses, and the languages the default model
// accepts (read again whenever the model state changes).
export function useImportOptions() {
  const speakers = usePersistedSetting(getSpeakerDiarizationEnabled, setSpeakerDiarizationEnabled, false);
  const language = usePersistedSetting(getTranscriptionLanguage, setTranscriptionLanguage, "auto");
  const [languages, setLanguages] = useState<string[]>([]);

  useEffect(() => {
    if (!hasScriptBridge()) return;
    let cancelled = false;
    let unlisten: Unlisten | null = null;
    const load = () =>
      getDefaultModelLanguages().then(
        (list) => !cancelled && Array.isArray(list) && setLanguages(list),
        (error) => logWarn("[model][ui] default_model_languages_failed", { error: errorCause(error) }),
      );
    void load();
    onModelStateChanged(() => void load()).then(
      (u) => (cancelled ? u() : (unlisten = u)),
      () => undefined,
    );
    return () => {
      cancelled = true;
      unlisten?.();
    };
  }, []);

  // A stored language the model does not list is shown as "auto" and left stored.
  const shownLanguage = languages.includes(language.value) ? language.value : "auto";
  return {
    speakerDiarization: speakers.value,
    setSpeakerDiarization: speakers.update,
    language: shownLanguage,
    setLanguage: language.update,
    languages,
    ready: speakers.ready && language.ready,
  };
}
