import { createRoot } from "react-dom/client";
import "./index.css";
import { AppProviders } from "./providers";
import { AppRoutes } from "./AppRoutes";
import { appWindow, hasScriptBridge, invokeCommand, listenEvent } from "../lib/bridge";
import { AppCommandError, errorCodeOf, errorMessage, toAppCommandError } from "../lib/errors";
import { logError, logInfo, logWarn, trackUiEvent } from "../lib/log";

// The window is created hidden; it is shown once the page has its theme, so
// the user never sees an unstyled frame.
async function showWindow(): Promise<void> {
  if (!hasScriptBridge()) return;
  // Test runs can keep the window hidden to exercise the start-up fallback.
  if (new URLSearchParams(window.location.search).has("hold-window")) return;
  try {
    await appWindow.show();
    await appWindow.setFocus();
  } catch (error) {
    logWarn("[app][ui] window_show_failed", { error: errorMessage(error) });
  }
}

export function startInterface(): void {
  if (hasScriptBridge()) {
    // Lets automated tests reach the bridge helpers from the page.
    Object.assign(window, {
      __PMX_INTERFACE__: { invokeCommand, listenEvent, AppCommandError, toAppCommandError, errorCodeOf, errorMessage, logInfo, logWarn, logError, trackUiEvent },
    });
  }
  createRoot(document.getElementById("root")!).render(
    <AppProviders>
      <AppRoutes />
    </AppProviders>,
  );
  // Not an animation frame: a hidden window never paints, so frames would not come.
  setTimeout(() => void showWindow(), 0);
}

startInterface();
