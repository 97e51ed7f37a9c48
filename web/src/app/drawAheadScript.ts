// The build writes this, bundled on its own, inside the page after the root
// element (vite.config.ts): it runs while the page is parsed.
import { drawAhead } from "./drawAhead";

const state = drawAhead();
if (state) window.__PMX_DRAWN_AHEAD__ = state;
