import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

import { defineConfig } from "vite";

// The application's version is the CMake project's: the build passes it in
// TESSARYN_VERSION; a build run by hand (the development server) reads the same line.
function applicationVersion(): string {
  const fromBuild = process.env.TESSARYN_VERSION;
  if (fromBuild) return fromBuild;
  const cmake = readFileSync(fileURLToPath(new URL("../CMakeLists.txt", import.meta.url)), "utf8");
  const found = /project\(\s*\S+\s+VERSION\s+([0-9.]+)/.exec(cmake);
  if (!found?.[1]) throw new Error("no project version in CMakeLists.txt");
  return found[1];
}

// The build lands in the repository's out/ folder, which CMake packs into the executable
// and the host serves from tessaryn://localhost/. Relative URLs keep chunks and
// stylesheets loading under that custom scheme whatever the page's query string.
export default defineConfig({
  base: "./",
  define: {
    "import.meta.env.TESSARYN_VERSION": JSON.stringify(applicationVersion()),
  },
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
