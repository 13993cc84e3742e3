import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";

import { catalog, DEFAULT_SOURCES } from "./catalog";

describe("install catalog", () => {
  it("lists the Linux tools in order", () => {
    expect(catalog("linux").map((t) => t.id)).toEqual(["git", "uv", "python311", "node", "tessaryn", "tzagent"]);
  });

  it("quotes package sources so a setting cannot add commands", () => {
    const source = "git+https://x.example/repo'; touch /tmp/pwned; echo '";
    const tool = catalog("linux", { ...DEFAULT_SOURCES, agent: source }).find((t) => t.id === "tzagent");
    // bash -n parses the line without running it; the source stays one word.
    execFileSync("/bin/bash", ["-n", "-c", tool!.install]);
    const words = execFileSync("/bin/bash", ["-c", `set -- ${tool!.install.split("--force ")[1]}; printf '%s\\n' "$#" "$1"`], { encoding: "utf8" });
    expect(words).toBe(`1\n${source}\n`);
  });

  it("gives every command of every target valid shell syntax", () => {
    for (const target of ["linux", "macos", "windows"] as const) {
      for (const tool of catalog(target)) {
        for (const line of [tool.check, tool.install]) execFileSync("/bin/bash", ["-n", "-c", line]);
      }
    }
  });
});
