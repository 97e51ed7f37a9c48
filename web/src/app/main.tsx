import { createRoot } from "react-dom/client";
import "./index.css";
import { AppProviders } from "./providers";
import { AppRoutes } from "./AppRoutes";
import { showWindowOnce } from "../features/shell/window";
import { bootstrapTheme, useThemeStore } from "../features/theme/theme";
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
  // The theme runs alongside the translations, and the window is shown the
  // moment the theme is ready, whether or not the first frame is drawn yet.
  const stop = useThemeStore.subscribe((s) => {
    if (!s.ready) return;
    stop();
    void showWindowOnce();
  });
  bootstrapTheme();
  await initTranslations();
  createRoot(document.getElementById("root")!).render(
    <AppProviders>
      <AppRoutes />
    </AppProviders>,
  );
}

void startInterface();
