import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { AppProviders } from "./providers";
import { AppRoutes } from "./AppRoutes";
import type { SupportedLocale } from "../locales/choice";
import { initTranslations } from "../locales/i18n";
import { firstPageReplaced } from "./firstPage";
import { hasScriptBridge, invokeCommand, listenEvent } from "../lib/bridge";
import { AppCommandError, errorCodeOf, errorMessage, toAppCommandError } from "../lib/errors";
import { logError, logInfo, logWarn, trackUiEvent } from "../lib/log";
import { servedStart } from "../lib/servedStart";

// Translations first: nothing is drawn before the interface has its language.
// `startLocale` is the language read the page's first script started.
export async function startInterface(startLocale: Promise<SupportedLocale>): Promise<void> {
  if (hasScriptBridge()) {
    // Lets automated tests reach the bridge helpers from the page.
    Object.assign(window, {
      __PMX_INTERFACE__: { invokeCommand, listenEvent, AppCommandError, toAppCommandError, errorCodeOf, errorMessage, logInfo, logWarn, logError, trackUiEvent },
    });
  }
  await initTranslations(startLocale);
  const container = document.getElementById("root")!;
  const root = createRoot(container);
  // A page loaded again after its web process ended starts where it was.
  const initialPath = (hasScriptBridge() && servedStart()?.reloadedRoute) || "/";
  // Rendered now rather than on the scheduler's next turn: nothing else is
  // queued before it, and its commit replaces the page drawn ahead of it (if
  // any) in one step.
  flushSync(() =>
    root.render(
      <AppProviders initialPath={initialPath}>
        <AppRoutes />
      </AppProviders>,
    ),
  );
  firstPageReplaced(container);
  // Lets a reader of the page's timeline (tests, a profile) place the commit.
  performance.mark?.("interface-committed");
}

