// Renders the first page as the interface's first render draws it, before any
// answer has arrived, once per language, into <dist>/prerendered/<locale>.html
// (run by the build after vite: vite-node src/app/prerender.tsx <dist>). The
// page shows the one of its language while React and the translator are
// still loading; React's first commit then replaces it.
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { argv } from "node:process";
import { renderToStaticMarkup } from "react-dom/server";
import { AppProviders } from "./providers";
import { AppRoutes } from "./AppRoutes";
import { prerenderedMarkup } from "./firstPage";
import { SUPPORTED_LOCALES } from "../locales/choice";
import { createTranslator, switchLanguage } from "../locales/i18n";

// Layout effects do not run here, by design: the markup is the first
// render's, and the page's own effects run once React has started.
const report = console.error;
console.error = (...args: unknown[]) => {
  if (typeof args[0] === "string" && args[0].includes("useLayoutEffect does nothing on the server")) return;
  report(...args);
};

const outDir = path.join(argv[2] ?? "dist", "prerendered");
mkdirSync(outDir, { recursive: true });
await createTranslator("en");
for (const locale of SUPPORTED_LOCALES) {
  await switchLanguage(locale);
  const html = renderToStaticMarkup(
    <AppProviders>
      <AppRoutes />
    </AppProviders>,
  );
  writeFileSync(path.join(outDir, `${locale}.html`), prerenderedMarkup(html));
}
