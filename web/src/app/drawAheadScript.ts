// The build writes this, bundled on its own, inside the page after the root
// element (vite.config.ts): it runs while the page is parsed.
import { drawAhead } from "./drawAhead";
import type { StartCanvas } from "../features/theme/resolve";

// The entry style sheet's canvas colours, written in by the build.
declare const __PMX_START_CANVAS__: StartCanvas;

const state = drawAhead(__PMX_START_CANVAS__);
if (state) window.__PMX_DRAWN_AHEAD__ = state;
