import { useEffect, useState } from "react";
import { hasScriptBridge, invokeCommand } from "./lib/bridge";
import { errorMessage } from "./lib/errors";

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
    invokeCommand("get_transcribe_runtime_state")
      .then((answer) => !cancelled && setState({ text: JSON.stringify(answer), failed: false }))
      .catch((error) => !cancelled && setState({ text: errorMessage(error), failed: true }));
    return () => {
      cancelled = true;
    };
  }, []);

  return (
    <main className="start-page">
      <h1>Pelmarotix</h1>
      <p id="mode">{hasScriptBridge() ? "app" : "preview"}</p>
      <pre id="runtime-state" data-ready={state ? "true" : "false"} data-failed={state?.failed ? "true" : "false"}>
        {state?.text ?? ""}
      </pre>
    </main>
  );
}
