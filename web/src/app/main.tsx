import { createRoot } from "react-dom/client";
import "./index.css";
import { AppProviders } from "./providers";
import { AppRoutes } from "./AppRoutes";
import { bootstrapTheme } from "../features/theme/theme";
import { initTranslations } from "../locales/i18n";
import { hasScriptBridge, invokeCommand, listenEvent } from "../lib/bridge";
import { AppCommandError, errorCodeOf, errorMessage, toAppCommandError } from "../lib/errors";
import { logError, logInfo, logWarn, trackUiEvent } from "../lib/log";

// Translations first: nothing is drawn before the interface has its language.
export async function startInterface(): Promise<void> {
  if (hasScriptBridge()) {
    // Lets automated tests reach the bridge helpers from the page.
    Object.assign(window, {
      __PMX_INTERFACE__: { invokeCommand, listenEvent, AppCommandError, toAppCommandError, errorCodeOf, errorMessage, logInfo, logWarn, logError, trackUiEvent },
    });
  }
  // The theme runs alongside the translations; the layout shows the window
  // once the theme is ready.
  bootstrapTheme();
  await initTranslations();
  createRoot(document.getElementById("root")!).render(
    <AppProviders>
      <AppRoutes />
    </AppProviders>,
  );
}

void startInterface();
