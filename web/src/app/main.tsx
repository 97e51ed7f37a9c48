import "./index.css";
import { bootstrapTheme } from "../features/theme/theme";
import { readStartLocale } from "../locales/choice";
import { errorCause } from "../lib/errors";
import { logError } from "../lib/log";
import { reportFirstPaint } from "../lib/startTimes";

// The page's first script is small: it starts the theme and the language
// reads, whose answers then arrive while the rest of the interface (React,
// the translator, the pages) is still being loaded and parsed.
bootstrapTheme();
reportFirstPaint();
const startLocale = readStartLocale();
import("./startInterface")
  .then(({ startInterface }) => startInterface(startLocale))
  .catch((error: unknown) => logError("[app][ui] interface_start_failed", { error: errorCause(error) }));
