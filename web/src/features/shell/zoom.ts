import { shellZoom } from "../../lib/bridge";
import { logWarn } from "../../lib/log";

// The interface's zoom, the web view's own zoom level: kept in this
// interface's local storage (no back-end setting holds it), put back at start.
export const ZOOM_KEY = "interfaceZoom";
export const ZOOM_STEPS = [0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2] as const;
export type ZoomKey = "in" | "out" | "reset";

export function readZoom(storage: Pick<Storage, "getItem"> | undefined = globalThis.localStorage): number {
  try {
    const value = Number(storage?.getItem(ZOOM_KEY));
    return (ZOOM_STEPS as readonly number[]).includes(value) ? value : 1;
  } catch {
    return 1;
  }
}

// One step in or out from the nearest step, or back to 100 %.
export function nextZoom(current: number, key: ZoomKey): number {
  if (key === "reset") return 1;
  const nearest = ZOOM_STEPS.reduce((best, step, i) => (Math.abs(step - current) < Math.abs(ZOOM_STEPS[best] - current) ? i : best), 0);
  const index = Math.min(ZOOM_STEPS.length - 1, Math.max(0, nearest + (key === "in" ? 1 : -1)));
  return ZOOM_STEPS[index];
}

// Ctrl with =, + or - (main row or keypad) or 0; nothing else.
export function zoomKeyOf(event: Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "altKey">): ZoomKey | null {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return null;
  if (event.key === "=" || event.key === "+" || event.code === "NumpadAdd") return "in";
  if (event.key === "-" || event.code === "NumpadSubtract") return "out";
  if (event.key === "0" || event.code === "Numpad0") return "reset";
  return null;
}

export async function applyZoom(level: number, storage: Pick<Storage, "setItem"> | undefined = globalThis.localStorage) {
  try {
    storage?.setItem(ZOOM_KEY, String(level));
  } catch {
    // A full storage only loses the zoom at the next start.
  }
  await shellZoom(level).catch((error: unknown) => logWarn("[app][ui] zoom_failed", { error: String(error) }));
}

export function installZoomKeys(): () => void {
  let level = readZoom();
  if (level !== 1) void applyZoom(level);
  const onKey = (event: KeyboardEvent) => {
    const key = zoomKeyOf(event);
    if (!key) return;
    event.preventDefault();
    const next = nextZoom(level, key);
    if (next === level) return;
    level = next;
    void applyZoom(level);
  };
  window.addEventListener("keydown", onKey);
  return () => window.removeEventListener("keydown", onKey);
}
