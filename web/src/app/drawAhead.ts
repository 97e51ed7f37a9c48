// The page's first script, written inside the page by the build, after the
// root element (vite.config.ts): a script file of its own would be one more
// trip through the web engine's processes and the window's scheme handler
// before the window could be shown. When the first page was served drawn with
// the start answers, it applies the stored theme, hands the theme and the
// background to the window and shows it, in that order, while the
// interface's own script is still on its way. The interface then takes the
// theme over (theme.ts), reports the show (window.ts) and does not show the
// window again. Built on its own, so it imports only small pure modules.
import type { ScriptBridge } from "../lib/bridge";
import { servedStart, windowHeldBack, type DrawnAhead } from "../lib/servedStart";
import { startLocaleOf } from "../locales/startLocale";
import type { ThemePreference } from "../features/contract";
import {
  isThemePreference,
  resolveTheme,
  systemIsDark,
  windowBackgroundOf,
  windowThemeOf,
  type StartCanvas,
} from "../features/theme/resolve";

// `canvas`: the style sheet's canvas colours as the build wrote them in; the
// sheet itself is read without them.
export function drawAhead(canvas: StartCanvas | null = null): DrawnAhead | null {
  const bridge: ScriptBridge | undefined = window.__PMX_BRIDGE__;
  const served = servedStart();
  const root = document.getElementById("root");
  if (!bridge || typeof bridge.invoke !== "function" || !served || !root?.hasAttribute("data-first-page")) return null;
  // A first page in another language is the interface's to take away.
  if (startLocaleOf(served.uiLocale, served.systemLocale) !== document.documentElement.dataset.firstPageLocale) return null;
  if (windowHeldBack()) return null;

  const preference: ThemePreference = isThemePreference(served.uiTheme) ? served.uiTheme : "system";
  const resolved = resolveTheme(preference, systemIsDark());
  document.documentElement.setAttribute("data-theme", resolved);
  const state: DrawnAhead = {
    preference,
    resolved,
    sentAt: performance.now(),
    windowTheme: Promise.resolve(null),
    background: Promise.resolve(null),
    shown: Promise.resolve(null),
  };
  const call = (operation: string, args: Record<string, unknown>): Promise<unknown> =>
    bridge.invoke(`shell:${operation}`, args).then(
      () => {
        state.answeredAt ??= performance.now();
        return null;
      },
      (refusal: unknown) => {
        state.answeredAt ??= performance.now();
        return refusal ?? "refused";
      },
    );
  // The window takes the calls in the order they are sent: the show finds
  // the theme and the background in place.
  state.windowTheme = call("window.set_theme", { theme: windowThemeOf(preference) });
  state.background = call("window.set_background_color", { color: windowBackgroundOf(resolved, canvas?.[resolved]) });
  state.shown = call("window.show", {}).then((refusal) => {
    if (refusal !== null) return refusal;
    state.shownAt = performance.now();
    return call("window.set_focus", {});
  });
  return state;
}
