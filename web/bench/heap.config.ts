// The page heap benchmark (bench/broadcasts.heap.tsx): the page tests' set-up,
// one file, in a process of its own whose collector the benchmark can call.
import { defineConfig, mergeConfig } from "vitest/config";
import base from "../vite.config.js";

export default mergeConfig(
  base,
  defineConfig({
    test: {
      include: ["bench/**/*.heap.tsx"],
      pool: "forks",
      execArgv: ["--expose-gc"],
      testTimeout: 1_800_000,
    },
  }),
);
