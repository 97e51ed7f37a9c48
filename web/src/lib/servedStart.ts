// The answers the program serves with the page once its services are up
// (attributes of the document's root): the stored theme and language choice
// and the system's language. The page then reads them without a call; a page
// served before the services were up makes the calls instead.
import type { ThemePreference } from "../features/contract";
import type { ResolvedTheme } from "../features/theme/resolve";

export interface ServedStart {
  uiTheme: string;
  uiLocale: string;
  systemLocale: string | null;
  // Served after the page's web process ended: the route the page showed,
  // where the new page starts.
  reloadedRoute: string | null;
}

export function servedStart(): ServedStart | null {
  if (typeof document === "undefined") return null;
  const data = document.documentElement.dataset;
  if (data.startServed !== "true") return null;
  return {
    uiTheme: data.uiTheme ?? "",
    uiLocale: data.uiLocale ?? "",
    systemLocale: data.systemLocale ?? null,
    reloadedRoute: data.startReloaded === "true" && data.startRoute?.startsWith("/") ? data.startRoute : null,
  };
}

// What the page's first script did when it showed the window ahead of the
// interface (app/drawAhead.ts). Each call's outcome is null once answered,
// else what it was refused with: never a rejected promise, which nobody might
// be listening to yet.
type Outcome = Promise<unknown>;

export interface DrawnAhead {
  preference: ThemePreference;
  resolved: ResolvedTheme;
  windowTheme: Outcome;
  background: Outcome;
  // The show and then the focus.
  shown: Outcome;
  // In the page's clock.
  sentAt: number;
  answeredAt?: number;
  shownAt?: number;
}

declare global {
  interface Window {
    __PMX_DRAWN_AHEAD__?: DrawnAhead;
  }
}

export function drawnAhead(): DrawnAhead | undefined {
  return typeof window === "undefined" ? undefined : window.__PMX_DRAWN_AHEAD__;
}

// Test runs hold the window back ("?hold-window") to exercise the start-up
// fallback; a page loaded again leaves the window as the user left it (in the
// tray, minimised, or behind another window) and takes no focus.
export function windowHeldBack(): boolean {
  if (document.documentElement.dataset.startWindow === "kept") return true;
  return new URLSearchParams(window.location.search).has("hold-window");
}
