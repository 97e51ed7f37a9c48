import { create } from "zustand";
import type { ThemePreference } from "../contract";
import { getUiTheme, setUiTheme } from "../settings/commands";
import { appWindow, hasScriptBridge } from "../../lib/bridge";
import { errorCause, toAppCommandError } from "../../lib/errors";
import { logWarn } from "../../lib/log";
import { drawnAhead, servedStart, type DrawnAhead } from "../../lib/servedStart";
import {
  DARK_QUERY,
  isThemePreference,
  resolveTheme,
  systemIsDark,
  windowBackgroundOf,
  windowThemeOf,
  type ResolvedTheme,
} from "./resolve";

export { canvasOfSheets, isThemePreference, resolveTheme, type ResolvedTheme } from "./resolve";

interface ThemeState {
  preference: ThemePreference;
  resolvedTheme: ResolvedTheme;
  ready: boolean;
  saving: boolean;
}

export const useThemeStore = create<ThemeState>()(() => ({
  preference: "system",
  resolvedTheme: "light",
  ready: false,
  saving: false,
}));

export function applyResolvedTheme(): ResolvedTheme {
  const resolved = resolveTheme(useThemeStore.getState().preference, systemIsDark());
  document.documentElement.setAttribute("data-theme", resolved);
  useThemeStore.setState({ resolvedTheme: resolved });
  return resolved;
}

// The transparent window paints its own background behind the page; give it
// the canvas colour of the theme just applied.
async function syncWindowBackground(theme: ResolvedTheme): Promise<void> {
  if (!hasScriptBridge()) return;
  try {
    await appWindow.setBackgroundColor(windowBackgroundOf(theme));
  } catch (error) {
    logWarn("[app][ui] window_background_sync_failed", { theme, error: errorCause(error) });
  }
}

export async function syncWindowAppearance(): Promise<void> {
  const resolved = applyResolvedTheme();
  const windowTheme = async () => {
    if (!hasScriptBridge()) return;
    const preference = useThemeStore.getState().preference;
    try {
      await appWindow.setTheme(windowThemeOf(preference));
    } catch (error) {
      logWarn("[app][ui] window_theme_sync_failed", { error: errorCause(error) });
    }
  };
  // Independent calls; the window is shown only after both, so no need to queue them.
  await Promise.all([windowTheme(), syncWindowBackground(resolved)]);
}

let storedPreference: Promise<ThemePreference> | null = null;

// Starts reading the stored preference; called early at start so the read
// runs alongside the translations' own start.
export function readStoredThemePreference(): Promise<ThemePreference> {
  storedPreference ??= (async () => {
    if (!hasScriptBridge()) return "system";
    const served = servedStart();
    if (served) return isThemePreference(served.uiTheme) ? served.uiTheme : "system";
    try {
      const stored = await getUiTheme();
      return isThemePreference(stored) ? stored : "system";
    } catch (error) {
      logWarn("[settings][ui] ui_theme_read_failed", { error: errorCause(error) });
      return "system";
    }
  })();
  return storedPreference;
}

async function reportDrawnAheadSync(early: DrawnAhead): Promise<void> {
  const [windowTheme, background] = await Promise.all([early.windowTheme, early.background]);
  if (windowTheme !== null) logWarn("[app][ui] window_theme_sync_failed", { error: errorCause(toAppCommandError(windowTheme)) });
  if (background !== null)
    logWarn("[app][ui] window_background_sync_failed", { theme: early.resolved, error: errorCause(toAppCommandError(background)) });
}

let bootstrapped = false;

// Once per page life: follow the system scheme, read the stored preference,
// hand the result to the window, then mark the theme ready. The window takes
// the page's calls in the order they are sent, so a show sent after this has
// the theme and background already: ready does not wait for the window's
// answers, two round trips that would otherwise hold the first show back while
// the first page renders.
export function bootstrapTheme(): void {
  if (bootstrapped) return;
  bootstrapped = true;
  if (typeof window.matchMedia === "function") {
    window.matchMedia(DARK_QUERY).addEventListener("change", () => {
      if (useThemeStore.getState().preference !== "system") return;
      void syncWindowBackground(applyResolvedTheme());
    });
  }
  const early = drawnAhead();
  if (early) {
    // The page's first script applied the served preference and handed it
    // to the window already (drawAhead.ts): take it over, report its calls.
    useThemeStore.setState({ preference: early.preference });
    applyResolvedTheme();
    useThemeStore.setState({ ready: true });
    void reportDrawnAheadSync(early);
    return;
  }
  applyResolvedTheme();
  void (async () => {
    useThemeStore.setState({ preference: await readStoredThemePreference() });
    const synced = syncWindowAppearance();
    useThemeStore.setState({ ready: true });
    await synced;
  })();
}

export async function setThemePreference(preference: ThemePreference): Promise<void> {
  const state = useThemeStore.getState();
  if (!hasScriptBridge() || !state.ready || state.saving) return;
  useThemeStore.setState({ saving: true });
  try {
    const stored = await setUiTheme(preference);
    useThemeStore.setState({ preference: isThemePreference(stored) ? stored : preference });
    await syncWindowAppearance();
  } finally {
    useThemeStore.setState({ saving: false });
  }
}
