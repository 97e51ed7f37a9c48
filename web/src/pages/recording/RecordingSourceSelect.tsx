import { useCallback, useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { SelectMenu } from "../../components/SelectMenu";
import type { RecordingSource, RecordingSources } from "../../features/contract";
import { getRecordingSource, listRecordingSources, setRecordingSource } from "../../features/recording/commands";
import { usePersistedSetting } from "../../features/settings/usePersistedSetting";
import { hasScriptBridge } from "../../lib/bridge";
import { errorCause } from "../../lib/errors";
import { logWarn } from "../../lib/log";

const DEFAULT_SOURCE: RecordingSource = { kind: "microphone", device: null };

export function sourceValue(source: RecordingSource, microphones: string[]): string {
  if (source.kind !== "microphone") return source.kind;
  return source.device && microphones.includes(source.device) ? `microphone:${source.device}` : "microphone:";
}

export function sourceFromValue(value: string): RecordingSource {
  if (value === "systemAudio" || value === "microphoneAndSystemAudio") return { kind: value };
  const device = value.slice("microphone:".length);
  return { kind: "microphone", device: device === "" ? null : device };
}

// The input of the next recording; the device list is read again whenever the
// select is pressed or focused, so that newly plugged devices appear.
export function RecordingSourceSelect({ disabled }: { disabled: boolean }) {
  const { t } = useTranslation();
  const [sources, setSources] = useState<RecordingSources>({ microphones: [], systemAudio: true });
  const stored = usePersistedSetting(getRecordingSource, setRecordingSource, DEFAULT_SOURCE);

  const refresh = useCallback(() => {
    if (!hasScriptBridge()) return;
    listRecordingSources().then(
      (s) => setSources({ microphones: Array.isArray(s?.microphones) ? s.microphones : [], systemAudio: !!s?.systemAudio }),
      (error) => logWarn("[recording][ui] list_sources_failed", { error: errorCause(error) }),
    );
  }, []);
  useEffect(() => refresh(), [refresh]);

  const options = [
    { value: "microphone:", label: t("recording:defaultMicrophone") },
    // ALSA's own "default" device is the default microphone already listed.
    ...sources.microphones.filter((name) => name !== "default").map((name) => ({ value: `microphone:${name}`, label: name })),
    {
      value: "systemAudio",
      label: sources.systemAudio ? t("recording:systemAudio") : t("recording:systemAudioUnsupported"),
      disabled: !sources.systemAudio,
    },
    {
      value: "microphoneAndSystemAudio",
      label: sources.systemAudio ? t("recording:microphoneAndSystemAudio") : t("recording:microphoneAndSystemAudioUnsupported"),
      disabled: !sources.systemAudio,
    },
  ];

  return (
    // 12 rem at its 14 px text, in that text's own unit: zoomed out until the
    // engine's smallest font size applies, it widens with its labels.
    <div onPointerDown={refresh} onFocus={refresh} className="w-[calc(192em/14)] text-sm">
      <SelectMenu
        label={t("recording:source")}
        value={sourceValue(stored.value, sources.microphones)}
        options={options}
        disabled={disabled || !stored.ready}
        onChange={(v) => void stored.update(sourceFromValue(v))}
      />
    </div>
  );
}
