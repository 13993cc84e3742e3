// CodeMirror language support by file name, each mode loaded on first use.
import type { Extension } from "@codemirror/state";

import type { LanguageId } from "./paths";

export async function languageExtension(id: LanguageId): Promise<Extension> {
  switch (id) {
    case "markdown": {
      const { markdown, markdownLanguage } = await import("@codemirror/lang-markdown");
      return markdown({ base: markdownLanguage });
    }
    case "javascript":
    case "jsx":
    case "typescript":
    case "tsx": {
      const { javascript } = await import("@codemirror/lang-javascript");
      return javascript({ typescript: id === "typescript" || id === "tsx", jsx: id === "jsx" || id === "tsx" });
    }
    case "json":
      return (await import("@codemirror/lang-json")).json();
    case "python":
      return (await import("@codemirror/lang-python")).python();
    case "cpp":
      return (await import("@codemirror/lang-cpp")).cpp();
    case "yaml":
      return (await import("@codemirror/lang-yaml")).yaml();
    case "shell": {
      const [{ StreamLanguage }, { shell }] = await Promise.all([
        import("@codemirror/language"),
        import("@codemirror/legacy-modes/mode/shell"),
      ]);
      return StreamLanguage.define(shell);
    }
    default:
      return [];
  }
}
