import { appWindow, hasScriptBridge } from "../../lib/bridge";
import { errorCause, toAppCommandError } from "../../lib/errors";
import { logInfo, logWarn } from "../../lib/log";
import { drawnAhead, windowHeldBack } from "../../lib/servedStart";
import { noteWindowShown } from "../../lib/startTimes";

let windowShown = false;

// The window is created hidden and shown exactly once, when the theme is
// ready, so no light frame flashes before a dark page. Test runs can hold the
// window back to exercise the start-up fallback.
export async function showWindowOnce(): Promise<void> {
  if (windowShown || !hasScriptBridge()) return;
  windowShown = true;
  const early = drawnAhead();
  if (early) {
    // The page's first script sent the show already (drawAhead.ts).
    const refusal = await early.shown;
    if (early.shownAt !== undefined) noteWindowShown(early.shownAt);
    if (refusal === null) logInfo("[app][ui] window_shown");
    else logWarn("[app][ui] window_show_failed", { error: errorCause(toAppCommandError(refusal)) });
  } else {
    if (windowHeldBack()) {
      // Said, since nothing else shows that the page came up behind a hidden window.
      logInfo("[app][ui] window_show_held");
      return;
    }
    try {
      await appWindow.show();
      noteWindowShown();
      await appWindow.setFocus();
      logInfo("[app][ui] window_shown");
    } catch (error) {
      logWarn("[app][ui] window_show_failed", { error: errorCause(error) });
    }
  }
  // Tests wait for this mark rather than for visibility, which the start-up
  // fallback can also cause.
  document.documentElement.dataset.windowShown = "true";
}
