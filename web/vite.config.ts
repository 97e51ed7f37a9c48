/// <reference types="vitest" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  // Served from the root of the application's own scheme, so routes reload.
  base: "/",
  build: { outDir: "dist", emptyOutDir: true, manifest: true },
  test: { environment: "node", include: ["src/**/*.test.ts"] },
});
