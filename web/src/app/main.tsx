import "./index.css";
import { bootstrapTheme, useThemeStore } from "../features/theme/theme";
import { showWindowOnce } from "../features/shell/window";
import { readStartLocale } from "../locales/choice";
import { errorCause } from "../lib/errors";
import { logError } from "../lib/log";
import { servedStart } from "../lib/servedStart";
import { firstPaint, noteFirstPageDrawn, reportFirstPaint } from "../lib/startTimes";
import { firstPageDrawn, stylesReady } from "./firstPage";

// The page's first script is small: it starts the theme and the language
// reads, whose answers then arrive while the rest of the interface (React,
// the translator, the pages) is still being loaded and parsed.
reportFirstPaint();
const startLocale = readStartLocale();
const themeStarted = stylesReady().then(bootstrapTheme);

async function themeReady(): Promise<void> {
  await themeStarted;
  if (useThemeStore.getState().ready) return;
  await new Promise<void>((resolve) => {
    const stop = useThemeStore.subscribe((state) => {
      if (!state.ready) return;
      stop();
      resolve();
    });
  });
}

// With the first page served (the build's copy, in the start language), the
// window is shown at once, by the page's first script as it is parsed
// (drawAhead.ts) or else from here; the rest of the interface loads after the
// first paint, which it would otherwise hold back while it is parsed. A hidden
// window never paints: the wait has an end.
async function whenDrawnAhead(): Promise<void> {
  if (!servedStart() || !(await firstPageDrawn(startLocale))) return;
  noteFirstPageDrawn();
  await themeReady();
  await showWindowOnce();
  await Promise.race([firstPaint, new Promise((resolve) => setTimeout(resolve, 150))]);
}

whenDrawnAhead()
  .then(() => themeStarted)
  .then(() => import("./startInterface"))
  .then(({ startInterface }) => startInterface(startLocale))
  .catch((error: unknown) => logError("[app][ui] interface_start_failed", { error: errorCause(error) }));
