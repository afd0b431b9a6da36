import { defineConfig } from "vitest/config";

// Browser tests: the built station on its fixed port and Debian's Chromium. One file at a time, one test at a time.
export default defineConfig({
  test: {
    environment: "node",
    include: ["browser-tests/**/*.test.ts"],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 240_000,
    // A page waits for the station and the station for its disk: on a loaded machine one second is not enough.
    expect: { poll: { timeout: 15_000 } },
  },
});
