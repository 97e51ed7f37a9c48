/// <reference types="vitest" />
import { brotliCompressSync } from "node:zlib";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// Prints every emitted script and stylesheet with its raw and Brotli size,
// and keeps the figures in dist/chunk-sizes.json for the size check.
function chunkSizes(): Plugin {
  return {
    name: "pmx-chunk-sizes",
    apply: "build",
    generateBundle(_options, bundle) {
      const rows = Object.values(bundle)
        .filter((item) => /\.(js|css)$/.test(item.fileName))
        .map((item) => {
          const bytes = Buffer.from(item.type === "chunk" ? item.code : item.source);
          return {
            file: item.fileName,
            entry: item.type === "chunk" && item.isEntry,
            raw: bytes.length,
            brotli: brotliCompressSync(bytes).length,
          };
        })
        .sort((a, b) => b.raw - a.raw);
      for (const r of rows) {
        this.info(`${r.file.padEnd(48)} ${(r.raw / 1024).toFixed(1).padStart(8)} KB raw ${(r.brotli / 1024).toFixed(1).padStart(8)} KB brotli${r.entry ? "  (entry)" : ""}`);
      }
      this.emitFile({ type: "asset", fileName: "chunk-sizes.json", source: JSON.stringify(rows, null, 2) });
    },
  };
}

export default defineConfig({
  plugins: [react(), chunkSizes()],
  // Served from the root of the application's own scheme, so routes reload.
  base: "/",
  build: { outDir: "dist", emptyOutDir: true, manifest: true },
  // Tests wait for results, not for time; the long limit is only for a loaded
  // machine, where building a Word package alone can take seconds.
  test: { environment: "node", include: ["src/**/*.test.ts", "src/**/*.test.tsx"], css: false, testTimeout: 30_000 },
});
