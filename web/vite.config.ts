/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import solid from "vite-plugin-solid";

// The agent embeds whatever lands in the output folder, so the build keeps it
// to one document, one script, one stylesheet, its source map and the images
// under public/. The native side hashes the script for the page's policy.
export default defineConfig({
  plugins: [solid()],
  server: { port: 5173, strictPort: true },
  build: {
    target: "safari16",
    cssCodeSplit: false,
    sourcemap: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        // The one stylesheet is named after the page like the script.
        assetFileNames: (info) =>
          info.names.some((n) => n.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
  },
});
