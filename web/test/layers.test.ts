// @vitest-environment node
import { Linter } from "eslint";
import tseslint from "typescript-eslint";
import { describe, expect, it } from "vitest";
import { layersPlugin } from "../eslint/layers.js";

const srcDir = "/repo/web/src";
const linter = new Linter({ configType: "flat", cwd: "/repo/web" });
const config = [
  {
    files: ["**/*.ts", "**/*.tsx"],
    languageOptions: { parser: tseslint.parser },
    plugins: { tessaryn: layersPlugin({ srcDir, exceptions: [["screens/install/catalog.ts", "screens/agent/runtime/"]] }) },
    rules: { "tessaryn/layers": "error" as const },
  },
];
const lint = (file: string, code: string) =>
  linter.verify(code, config, { filename: `${srcDir}/${file}` }).map((m) => m.message);

describe("layer rule", () => {
  it.each([
    // file, import, complaint (a fragment) or null
    ["ui/Picker.tsx", "../shell/Palette", "ui/ may not import shell/"],
    ["host/ipc.ts", "../bus/registry", "host/ may not import bus/"],
    ["host/opener.ts", "./ipc", null],
    ["bus/registry.ts", "../host/ipc", null],
    ["bus/registry.ts", "../shell/navigation", "bus/ may not import shell/"],
    ["runtime/compose.ts", "../screens/agent/state", "runtime/ may not import screens/"],
    ["shell/commands.ts", "../bus/registry", null],
    ["shell/App.tsx", "../main", "shell/ may not import main/"],
    ["screens/vault/register.ts", "./store", null],
    ["screens/vault/register.ts", "../../store/keys", null],
    ["screens/vault/register.ts", "../../shell/navigation", null],
    ["screens/vault/index.tsx", "../records/state", "no screen imports another screen"],
    ["screens/account/PlatformSection.tsx", "../agent/runtime/compose", "no screen imports another screen"],
    ["screens/install/catalog.ts", "../agent/runtime/scripts", null],
    ["main.tsx", "./screens/index", null],
  ])("%s imports %s", (file, source, complaint) => {
    for (const code of [`import { a } from "${source}";\nvoid a;`, `export * from "${source}";`, `void import("${source}");`]) {
      const messages = lint(file, code);
      if (complaint === null) expect(messages).toEqual([]);
      else expect(messages).toEqual([expect.stringContaining(complaint)]);
    }
  });

  it("leaves packages and files outside src/ alone", () => {
    expect(lint("ui/Button.tsx", 'import { h } from "preact";\nvoid h;')).toEqual([]);
    expect(linter.verify('import "../src/shell/App";', config, { filename: "/repo/web/test/x.ts" })).toEqual([]);
  });
});
