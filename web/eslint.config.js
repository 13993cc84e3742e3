// Lint rules for the interface: typescript-eslint's recommended type-aware set, the two
// habits the page's security policy depends on (no eval, no string timers), and the
// layers of src/ (eslint/layers.js).
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import globals from "globals";
import { fileURLToPath } from "node:url";
import { layersPlugin } from "./eslint/layers.js";

// Imports the layer rule lets through: none. An entry is [importing file, imported prefix].
const LAYER_EXCEPTIONS = [];
const srcDir = fileURLToPath(new URL("./src", import.meta.url));

export default tseslint.config(
  { ignores: ["node_modules", "../out"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}", "test/**/*.{ts,tsx}"],
    languageOptions: { globals: globals.browser },
    plugins: { tessaryn: layersPlugin({ srcDir, exceptions: LAYER_EXCEPTIONS }) },
    rules: {
      "tessaryn/layers": "error",
      "no-eval": "error",
      "no-implied-eval": "error",
      "no-new-func": "error",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    files: ["eslint/**/*.js", "*.config.{js,ts}"],
    languageOptions: { globals: globals.node },
  },
);
