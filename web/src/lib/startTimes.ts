// One log line per start with its timings in the page's own clock, written
// once the page has first painted: how long the page took to its first call,
// its first answer, the window's show and the paint. `origin` is the page's
// time origin (milliseconds since the epoch), so a reader can line the page's
// times up with the process's.
import { firstCall } from "./bridge";
import { logInfo } from "./log";
import { drawnAhead as shownByFirstScript } from "./servedStart";

let windowShownAt: number | undefined;
let drawnAhead = false;

// The first page on screen was the one served with the page (firstPage.ts).
export function noteFirstPageDrawn(): void {
  drawnAhead = true;
}

export function noteWindowShown(at: number = performance.now()): void {
  windowShownAt ??= at;
}

const earliest = (a: number | undefined, b: number | undefined) => (a === undefined ? b : b === undefined ? a : Math.min(a, b));

const tenths = (ms: number | undefined) => (ms === undefined ? undefined : Math.round(ms * 10) / 10);

let painted: () => void = () => {};
// Resolves once the page has first painted.
export const firstPaint = new Promise<void>((resolve) => {
  painted = resolve;
});

export function reportFirstPaint(): void {
  if (typeof PerformanceObserver !== "function") return;
  let reported = false;
  const observer = new PerformanceObserver((list) => {
    const paint = list.getEntries().find((entry) => entry.name === "first-contentful-paint");
    if (!paint || reported) return;
    reported = true;
    observer.disconnect();
    painted();
    // The page's first script may have drawn the page ahead, made the first
    // calls and shown the window (drawAhead.ts), possibly before this script
    // ran: its figures are in once its show has been answered.
    const early = shownByFirstScript();
    void (early?.shown ?? Promise.resolve()).then(() =>
      logInfo("[app][ui] first_paint", {
        ms: tenths(paint.startTime),
        first_call_ms: tenths(earliest(early?.sentAt, firstCall.sentAt)),
        first_answer_ms: tenths(earliest(early?.answeredAt, firstCall.answeredAt)),
        window_shown_ms: tenths(early?.shownAt ?? windowShownAt),
        drawn_ahead: drawnAhead || early !== undefined,
        origin: tenths(performance.timeOrigin),
      }),
    );
  });
  try {
    observer.observe({ type: "paint", buffered: true });
  } catch {
    // no paint timing in this engine: nothing to report
  }
}
