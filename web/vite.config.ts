/// <reference types="vitest" />
import { fileURLToPath } from "node:url";
import { brotliCompressSync } from "node:zlib";
import { build as esbuild } from "esbuild";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { DEFAULT_WECHAT_SETTINGS, wechatLoginPage } from "./src/features/account/wechatLoginPage";
import { canvasOfStyleText } from "./src/features/theme/resolve";

// Prints every emitted script and stylesheet with its raw and Brotli size,
// and keeps the figures in dist/chunk-sizes.json for the size check. The
// entry is small and loads the rest of the first page at once: those chunks
// are marked "start" beside it, and both count as what a start loads.
function chunkSizes(): Plugin {
  return {
    name: "pmx-chunk-sizes",
    apply: "build",
    generateBundle(_options, bundle) {
      const loadedByEntry = new Set(
        Object.values(bundle).flatMap((item) => (item.type === "chunk" && item.isEntry ? [...item.imports, ...item.dynamicImports] : [])),
      );
      const rows = Object.values(bundle)
        .filter((item) => /\.(js|css)$/.test(item.fileName))
        .map((item) => {
          const bytes = Buffer.from(item.type === "chunk" ? item.code : item.source);
          return {
            file: item.fileName,
            entry: item.type === "chunk" && item.isEntry,
            start: loadedByEntry.has(item.fileName),
            raw: bytes.length,
            brotli: brotliCompressSync(bytes).length,
          };
        })
        .sort((a, b) => b.raw - a.raw);
      for (const r of rows) {
        this.info(`${r.file.padEnd(48)} ${(r.raw / 1024).toFixed(1).padStart(8)} KB raw ${(r.brotli / 1024).toFixed(1).padStart(8)} KB brotli${r.entry ? "  (entry)" : r.start ? "  (start)" : ""}`);
      }
      this.emitFile({ type: "asset", fileName: "chunk-sizes.json", source: JSON.stringify(rows, null, 2) });
    },
  };
}

// The entry runs as soon as it has arrived rather than after the engine's
// first style and layout of the served first page, which a deferred script
// waits for: it shows the window, and the mapping then runs beside that work.
// It waits for the page's style sheets itself (main.tsx).
function asyncEntry(): Plugin {
  return {
    name: "pmx-async-entry",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler: (html) => html.replace('<script type="module" crossorigin', '<script type="module" async crossorigin'),
    },
  };
}

// What a start needs before its first paint goes inside the page itself:
// each file the page names is one more trip through the web engine's
// processes and the window's scheme handler, ~10-20 ms of a start before the
// window may be shown. The entry's style sheet is written in as a style
// element, and the page's first script (src/app/drawAheadScript.ts, bundled
// on its own with nothing shared, so that no other chunk imports from it)
// after the root element, where it runs while the page is parsed. The
// window's policy admits that script by its hash (shell::inline_script_hashes).
function inlineStart(): Plugin {
  return {
    name: "pmx-inline-start",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler: async (html, context) => {
        const bundle = context.bundle ?? {};
        let sheets = 0;
        let entryCss = "";
        const page = html.replace(/<link rel="stylesheet" crossorigin href="\/([^"]+)">/g, (_tag, file: string) => {
          const item = bundle[file];
          const css = item?.type === "asset" ? String(item.source) : null;
          if (css === null || /<\/style/i.test(css) || /url\(\s*["']?(?!data:|\/|#)/.test(css))
            throw new Error(`inline start: ${file} cannot be written inside the page`);
          sheets += 1;
          entryCss = css;
          // The disabled link is never fetched; it tells the chunk loader,
          // which looks for it before fetching the chunks' style sheets, that
          // this one is in the page already (a second copy would restyle the
          // whole page).
          return `<style>${css}</style><link rel="stylesheet" href="/${file}" disabled>`;
        });
        // The window's background comes from the sheet's canvas colours: the
        // script gets them as constants instead of reading the parsed sheet.
        const canvas = { light: canvasOfStyleText(entryCss, "light"), dark: canvasOfStyleText(entryCss, "dark") };
        if (!canvas.light || !canvas.dark)
          throw new Error(`inline start: ${sheets} style sheets, canvas colours ${JSON.stringify(canvas)}`);
        const built = await esbuild({
          entryPoints: [fileURLToPath(new URL("./src/app/drawAheadScript.ts", import.meta.url))],
          bundle: true,
          minify: true,
          format: "iife",
          target: "es2022",
          write: false,
          logLevel: "silent",
          define: { __PMX_START_CANVAS__: JSON.stringify(canvas) },
        });
        const script = built.outputFiles[0].text.trim();
        const root = '<div id="root"></div>';
        if (sheets !== 1 || !page.includes(root) || /<\/script|<!--/i.test(script))
          throw new Error(`inline start: ${sheets} style sheets, root ${page.includes(root)}, script writable ${!/<\/script|<!--/i.test(script)}`);
        return page.replace(root, `${root}\n    <script>${script}</script>`);
      },
    },
  };
}

// The WeChat login page as a hashed file of its own; the widget's addresses
// are build settings (VITE_PMX_WECHAT_WIDGET_URL, VITE_PMX_WECHAT_FRAME_ORIGIN).
// The widget's frame origin is also written to frame-origins.txt, the one
// place the window's navigation policy learns which frames it may admit.
function wechatLoginPageFile(): Plugin {
  const id = "virtual:wechat-login-page";
  const settings = {
    widgetUrl: process.env.VITE_PMX_WECHAT_WIDGET_URL || DEFAULT_WECHAT_SETTINGS.widgetUrl,
    frameOrigin: process.env.VITE_PMX_WECHAT_FRAME_ORIGIN || DEFAULT_WECHAT_SETTINGS.frameOrigin,
  };
  let serving = false;
  return {
    name: "pmx-wechat-login-page",
    configResolved(config) {
      serving = config.command === "serve";
    },
    resolveId: (source) => (source === id ? `\0${id}` : null),
    async load(source) {
      if (source !== `\0${id}`) return null;
      if (serving) return `export default "/__wechat-login.html";`;
      const ref = this.emitFile({ type: "asset", name: "wechat-login.html", source: await wechatLoginPage(settings) });
      return `export default import.meta.ROLLUP_FILE_URL_${ref};`;
    },
    generateBundle() {
      this.emitFile({ type: "asset", fileName: "frame-origins.txt", source: `${new URL(settings.frameOrigin).origin}\n` });
    },
    configureServer(server) {
      server.middlewares.use("/__wechat-login.html", (_req, res) => {
        void wechatLoginPage(settings).then((page) => {
          res.setHeader("content-type", "text/html");
          res.end(page);
        });
      });
    },
  };
}

export default defineConfig({
  plugins: [react(), chunkSizes(), asyncEntry(), inlineStart(), wechatLoginPageFile()],
  // Served from the root of the application's own scheme, so routes reload.
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    manifest: true,
    // Scripts are files of their own: the window's policy admits no data: script.
    assetsInlineLimit: (file) => (file.endsWith(".js") ? false : undefined),
  },
  // Tests wait for results, not for time; the long limit is only for a loaded
  // machine, where building a Word package alone can take seconds.
  test: { environment: "node", include: ["src/**/*.test.ts", "src/**/*.test.tsx"], css: false, testTimeout: 30_000 },
});
