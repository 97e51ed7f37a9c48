import { useEffect, useState } from "react";
import { getTranscribeRuntimeState } from "../../features/transcribe/commands";
import { hasScriptBridge } from "../../lib/bridge";
import { cn } from "../../lib/cn";
import { errorMessage } from "../../lib/errors";

// Shown in preview mode, where no command is called.
const SAMPLE_RUNTIME_STATE = { initialized: false, devices: [], loaded_backend: null, loaded_device: null };

export function StartPage() {
  const [state, setState] = useState<{ text: string; failed: boolean } | null>(null);

  useEffect(() => {
    let cancelled = false;
    if (!hasScriptBridge()) {
      setState({ text: JSON.stringify(SAMPLE_RUNTIME_STATE), failed: false });
      return;
    }
    getTranscribeRuntimeState()
      .then((answer) => !cancelled && setState({ text: JSON.stringify(answer), failed: false }))
      .catch((error) => !cancelled && setState({ text: errorMessage(error), failed: true }));
    return () => {
      cancelled = true;
    };
  }, []);

  return (
    <main className="h-full bg-neutral-50 p-8 text-neutral-900">
      <h1 className="text-2xl font-semibold">Pelmarotix</h1>
      <p id="mode" className="mt-2 text-sm text-neutral-500">
        {hasScriptBridge() ? "app" : "preview"}
      </p>
      <pre
        id="runtime-state"
        className={cn("mt-4 whitespace-pre-wrap font-mono text-xs", state?.failed && "text-red-600")}
        data-ready={state ? "true" : "false"}
        data-failed={state?.failed ? "true" : "false"}
      >
        {state?.text ?? ""}
      </pre>
    </main>
  );
}
