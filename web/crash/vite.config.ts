import { defineConfig } from "vite";

// The crash-report forwarder as one self-contained script, injected by the
// agent as a user script; it is not one of the served pages.
export default defineConfig({
  build: {
    target: "safari16",
    emptyOutDir: true,
    copyPublicDir: false,
    sourcemap: false,
    lib: {
      entry: new URL("./main.ts", import.meta.url).pathname,
      formats: ["iife"],
      name: "corvaneCrash",
      fileName: () => "forward.js",
    },
  },
});
