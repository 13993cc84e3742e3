import { defineConfig } from "vite";

// The build lands in the repository's out/ folder, which CMake packs into the executable
// and the host serves from tessaryn://localhost/. Relative URLs keep chunks and
// stylesheets loading under that custom scheme whatever the page's query string.
export default defineConfig({
  base: "./",
  build: {
    outDir: "../out",
    emptyOutDir: true,
    target: "safari16",
    // Embedded assets are brotli-packed by the host build; no extra sourcemaps or
    // inline data URLs that the CSP would have to allow.
    sourcemap: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: {
    port: 3000,
    strictPort: true,
  },
});
