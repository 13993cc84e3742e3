import { defineConfig } from "vitest/config";

// Unit tests run in happy-dom with an in-memory IndexedDB (fake-indexeddb), so the bridge,
// the command bus and the stores are tested without a web view.
export default defineConfig({
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}", "test/**/*.test.{ts,tsx}"],
    setupFiles: ["fake-indexeddb/auto"],
  },
});
